/*
 * Assembles Standard MIDI Files and RIFF wrappers as byte vectors, from the inside out:
 * variable-length numbers and metas are joined with Cat into a track body, Smf gives each body its
 * chunk heading and puts the file header in front, and Riff can wrap the result. Lengths and track
 * counts come from what is passed in, but the content is not checked, so a test can build broken
 * files as easily as good ones. ReadFixture and MidoEvents supply the other side of a comparison:
 * a stored file's bytes and an independent reading of a file on disk.
 */
#pragma once
// Builds Standard MIDI File bytes for tests, byte by byte, so a test shows exactly what it feeds
// in.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/memory_stream.h"

namespace kelvoro::test {

using Bytes = std::vector<std::uint8_t>;

// Builds the quantity from its last byte forwards, with the top bit set on all but the last: 0x80
// leaves 00, then puts 81 in front. Zero still takes one byte.
inline Bytes VarLen(std::uint32_t value) {
    Bytes out{static_cast<std::uint8_t>(value & 0x7F)};
    while ((value >>= 7) != 0)
        out.insert(out.begin(), static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes BE32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes Meta(std::uint32_t delta, std::uint8_t type, const std::string& payload) {
    return Cat({VarLen(delta),
                {0xFF, type},
                VarLen(static_cast<std::uint32_t>(payload.size())),
                Bytes(payload.begin(), payload.end())});
}

inline Bytes EndOfTrack(std::uint32_t delta = 0) {
    return Meta(delta, 0x2F, "");
}

// Adds no end-of-track: the body must carry its own, or a test can leave it out.
inline Bytes Track(const Bytes& body) {
    return Cat({{'M', 'T', 'r', 'k'}, BE32(static_cast<std::uint32_t>(body.size())), body});
}

inline Bytes Header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
    return {'M',
            'T',
            'h',
            'd',
            0,
            0,
            0,
            6,
            static_cast<std::uint8_t>(format >> 8),
            static_cast<std::uint8_t>(format),
            static_cast<std::uint8_t>(tracks >> 8),
            static_cast<std::uint8_t>(tracks),
            static_cast<std::uint8_t>(division >> 8),
            static_cast<std::uint8_t>(division)};
}

// The header's track count is the number of bodies; a test that needs a false count joins Header
// and Track itself.
inline Bytes Smf(std::uint16_t format, std::uint16_t division,
                 std::initializer_list<Bytes> bodies) {
    Bytes out = Header(format, static_cast<std::uint16_t>(bodies.size()), division);
    for (const Bytes& body : bodies) {
        Bytes track = Track(body);
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

inline Bytes LE32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// A RIFF file of the given form; its size field claims extraSize bytes more than it holds.
inline Bytes Riff(const std::string& form, const Bytes& chunks, std::uint32_t extraSize = 0) {
    // The size field counts the form and the chunks, not the eight bytes before them: an empty
    // RMID says 4.
    Bytes body = Cat({Bytes(form.begin(), form.end()), chunks});
    return Cat(
        {{'R', 'I', 'F', 'F'}, LE32(static_cast<std::uint32_t>(body.size()) + extraSize), body});
}

// One RIFF subchunk, padded to an even size.
inline Bytes RiffChunk(const std::string& id, const Bytes& payload) {
    Bytes chunk = Cat(
        {Bytes(id.begin(), id.end()), LE32(static_cast<std::uint32_t>(payload.size())), payload});
    // The pad byte comes after the length was taken, so the chunk's length stays odd.
    if (payload.size() % 2 == 1) chunk.push_back(0);
    return chunk;
}

// A file of tests/fixtures/midi.
inline Bytes ReadFixture(const std::string& name) {
    TMemoryStream stream;
    stream.LoadFromFile(std::string(KELVORO_FIXTURES) + "/midi/" + name);
    return stream.TakeBytes();
}

// What tests/midi/mido_events.py prints for a file ("tracks" or "channels"): mido's reading of it.
inline std::string MidoEvents(const std::string& mode, const std::string& path) {
    // The quotes keep a path with spaces together as one argument.
    std::string command = "/usr/bin/python3 " + std::string(KELVORO_SOURCE_DIR) +
                          "/tests/midi/mido_events.py " + mode + " '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    // The exit status joins the text, so a failed script shows up as a mismatch in the comparison.
    if (status != 0) out += "\nmido exited with " + std::to_string(status);
    return out;
}

}  // namespace kelvoro::test
