/*
 * Converts between Qt strings and Windows-1252 bytes, one byte per UTF-16 unit; units without a
 * byte become question marks.
 */
#include "controls/text_codec.h"

#include "base/windows1252.h"

namespace kelvoro {

QString FromWindows1252(std::string_view text) {
    QString result;
    result.reserve(static_cast<qsizetype>(text.size()));
    for (char c : text) result.append(QChar(Windows1252Char(static_cast<unsigned char>(c))));
    return result;
}

std::string ToWindows1252(const QString& text) {
    std::string result;
    result.reserve(static_cast<std::size_t>(text.size()));
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        // These ranges have equal values in both encodings. Only 0x80 to 0x9F needs the search
        // below, which finds the euro sign, U+20AC, at 0x80.
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            result.push_back(static_cast<char>(unit));
            continue;
        }
        char mapped = '?';
        for (unsigned byte = 0x80; byte <= 0x9F; ++byte) {
            if (Windows1252Char(static_cast<unsigned char>(byte)) == unit) {
                mapped = static_cast<char>(byte);
                break;
            }
        }
        result.push_back(mapped);
    }
    return result;
}

}  // namespace kelvoro
