#pragma once
// The variable-length quantity of Standard MIDI Files: seven bits a byte, most significant first,
// the top bit set on every byte but the last. Readers take at most four bytes (values below
// 2^28), so writers check that limit where a value may exceed it. Plain functions.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvoro {

// The bytes value takes.
constexpr std::size_t VarLenSize(std::uint64_t value) {
    std::size_t n = 1;
    while ((value >>= 7) != 0) ++n;
    return n;
}

// Writes value at out, which has VarLenSize(value) bytes, and returns the byte after it.
inline std::uint8_t* PutVarLen(std::uint8_t* out, std::uint64_t value) {
    for (std::size_t shift = 7 * (VarLenSize(value) - 1); shift > 0; shift -= 7)
        *out++ = static_cast<std::uint8_t>(((value >> shift) & 0x7F) | 0x80);
    *out++ = static_cast<std::uint8_t>(value & 0x7F);
    return out;
}

inline void AppendVarLen(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t bytes[VarLenSize(~std::uint64_t{0})];
    out.insert(out.end(), bytes, PutVarLen(bytes, value));
}

}  // namespace kelvoro
