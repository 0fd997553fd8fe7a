#pragma once
// printf-style filling of translated messages: the translator sees one whole sentence with its
// placeholders, never pieces joined together.

#include <string>

namespace kelvoro {

std::string FormatText(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelvoro
