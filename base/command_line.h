#pragma once
// The arguments of a command line one at a time, options taking their value as "--name=value"
// or "--name value" alike. Qt-free.

#include <optional>
#include <string>

namespace kelvoro {

class TCommandLine {
  public:
    TCommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // Steps to the next argument; false after the last.
    bool Next() {
        if (++at_ >= argc_) return false;
        arg_ = argv_[at_];
        value_.reset();
        if (arg_.rfind("--", 0) == 0 && arg_.find('=') != std::string::npos) {
            value_ = arg_.substr(arg_.find('=') + 1);
            arg_.resize(arg_.find('='));
        }
        return true;
    }
    // The argument, without a "=value" of its own.
    const std::string& Arg() const { return arg_; }
    // The option's value: its own after '=', else the next argument (taken); nothing at the end.
    std::optional<std::string> Value() {
        if (value_) return value_;
        if (at_ + 1 < argc_) return std::string(argv_[++at_]);
        return std::nullopt;
    }

  private:
    int argc_;
    char** argv_;
    int at_ = 0;
    std::string arg_;
    std::optional<std::string> value_;
};

}  // namespace kelvoro
