#pragma once
// The 8-bit texts of MIDI files and of the patch-name table are Windows-1252; widgets take Unicode.

#include <QString>

#include <string>
#include <string_view>

namespace kelvoro {

// Every byte maps to one character; the five bytes Windows-1252 leaves unassigned keep their value.
QString FromWindows1252(std::string_view text);
// The reverse; a character Windows-1252 lacks becomes "?".
std::string ToWindows1252(const QString& text);

}  // namespace kelvoro
