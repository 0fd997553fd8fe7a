#pragma once
// The root of every error the program raises. Each subsystem derives its own classes from it
// (EMidiData, EDatabaseError, ...).
//
// An error carries two things: the message a user reads (what() — the texts the program has always
// shown, translated), and, where the code that throws knows it, the cause beneath: the operation
// that failed, the file it worked on and the system's reason. The message stays short and stable;
// the cause is what a bug report needs. The core throws; a boundary (a window's error box, a
// command-line program, the riff server's log) shows what() and puts CauseText() beside it
// (the box's details, stderr, the log line).

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvoro {

struct TErrorCause {
    std::string Operation;  // what was being done: "open", "write 512 bytes at 4096", ...
    std::string File;       // the file it was done on, when there is one
    std::string System;     // the system's or library's reason (strerror, zlib), when there is one

    bool Empty() const { return Operation.empty() && File.empty() && System.empty(); }
    // One line: `write 512 bytes at 4096 on "/x/y.kvr": No space left on device`.
    std::string Text() const;
};

class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    Exception(const std::string& message, TErrorCause cause)
        : std::runtime_error(message), cause_(std::move(cause)) {}

    const TErrorCause& Cause() const { return cause_; }

  private:
    TErrorCause cause_;
};

// The cause beneath an error caught as std::exception (empty when it has none), and as one line.
TErrorCause CauseOf(const std::exception& error);
std::string CauseText(const std::exception& error);
// The message, then the cause on a line of its own when there is one (stderr, logs).
std::string MessageWithCause(const std::exception& error);
// The C library's text for an errno value.
std::string SystemErrorText(int errorNumber);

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
