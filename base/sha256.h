#pragma once
// SHA-256 (FIPS 180-4) of a byte string, and hexadecimal text of a digest. Plain functions,
// thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvoro {

using TSha256 = std::array<std::uint8_t, 32>;

TSha256 Sha256(const std::uint8_t* bytes, std::size_t size);

// Lower-case hexadecimal of the first `size` bytes, two characters each.
std::string HexText(const std::uint8_t* bytes, std::size_t size);
inline std::string HexText(const TSha256& digest) {
    return HexText(digest.data(), digest.size());
}

}  // namespace kelvoro
