#pragma once
// The 8-bit texts of MIDI files, riff names and the patch-name table are Windows-1252. Qt-free;
// plain functions.

#include <string>
#include <string_view>

namespace kelvoro {

// The Unicode character of one Windows-1252 byte; the five bytes it leaves unassigned keep their
// value.
char16_t Windows1252Char(unsigned char byte);
// UTF-8 of a Windows-1252 text. The five unassigned bytes become `unassigned` when it is given,
// else the control characters of their value.
std::string Windows1252ToUtf8(std::string_view text, char unassigned = '\0');

}  // namespace kelvoro
