#pragma once
// The root of every error the program raises. Each subsystem derives its own classes from it
// (EMidiData, EDatabaseError, ...); a command catches Exception and shows what() in an error box.

#include <stdexcept>
#include <string>

namespace kelvoro {

class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A stream was asked for more bytes than it holds.
class EReadError : public Exception {
  public:
    using Exception::Exception;
};

// A file could not be opened, read or written; the message carries the system's reason.
class EFileError : public Exception {
  public:
    using Exception::Exception;
};

}  // namespace kelvoro
