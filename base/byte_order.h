#pragma once
// Fixed-width integers in the byte orders the file formats use: big-endian in MIDI files,
// little-endian in RIFF (RMID, WAV), the collection store and the settings store. Pointers must
// have the bytes; callers check bounds first. Plain functions.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvoro {

inline std::uint16_t ReadBE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t ReadBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint16_t ReadLE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline void PutBE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void PutLE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The same, appended to a growing buffer.
template <typename T>
void AppendWith(std::vector<std::uint8_t>& out, T value, void (*put)(std::uint8_t*, T)) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    put(out.data() + at, value);
}
inline void AppendBE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    AppendWith(out, v, PutBE16);
}
inline void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    AppendWith(out, v, PutBE32);
}
inline void AppendLE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    AppendWith(out, v, PutLE16);
}
inline void AppendLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    AppendWith(out, v, PutLE32);
}

}  // namespace kelvoro
