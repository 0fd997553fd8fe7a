/*
 * Converts Windows-1252 bytes to UTF-8 through one 16-bit unit each: a table gives the units for
 * 0x80 to 0x9F, and any other byte is already its own code point.
 */
#include "base/windows1252.h"

#include <array>

namespace kelvoro {

namespace {

// 0x80..0x9F, where Windows-1252 departs from Latin-1.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

char16_t Windows1252Char(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80u] : char16_t{byte};
}

std::string Windows1252ToUtf8(std::string_view text, char unassigned) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const char16_t unit = Windows1252Char(byte);
        // A table entry equal to its byte marks an unassigned one, such as 0x81. The assigned
        // entries are all 0x152 or higher, so none is mistaken for one.
        if (unit == byte && byte >= 0x80 && byte <= 0x9F && unassigned != '\0') {
            out.push_back(unassigned);
        } else if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            // The euro sign, byte 0x80, is unit 0x20AC and comes out as E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return out;
}

}  // namespace kelvoro
