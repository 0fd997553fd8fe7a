#pragma once
// printf-style formatting into a string, for the server's messages: their texts come from the
// translation catalogue, whose placeholders msgfmt checks against the English ones.

#include <string>

namespace kelvoro {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelvoro
