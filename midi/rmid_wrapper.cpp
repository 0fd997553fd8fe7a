/*
 * Finds the song by walking a RIFF file's subchunks, setting Lookup ahead of each stage so that an
 * early return already carries its reason.
 */
#include "midi/rmid_wrapper.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/byte_order.h"

namespace kelvoro {

TRmidSong LocateRmidSong(const std::uint8_t* bytes, std::size_t size) {
    TRmidSong song;
    if (size < 4 || !std::equal(bytes, bytes + 4, "RIFF",
                                [](std::uint8_t a, char b) { return std::toupper(a) == b; })) {
        return song;
    }
    song.Lookup = rlNoRmidForm;
    if (size < 12 || std::memcmp(bytes + 8, "RMID", 4) != 0 || ReadLE32(bytes + 4) > size - 8) {
        return song;
    }
    song.Lookup = rlNoDataChunk;
    const std::size_t end = 8 + std::size_t{ReadLE32(bytes + 4)};
    std::size_t at = 12;
    // at can pass end, through an absent final pad byte or a RIFF size below 4; testing that first
    // keeps the unsigned end - at from wrapping.
    while (at < end && end - at >= 8) {
        const std::size_t chunkSize = ReadLE32(bytes + at + 4);
        if (chunkSize > end - at - 8) return song;
        if (std::memcmp(bytes + at, "data", 4) == 0) {
            song.Lookup = rlFound;
            song.Offset = at + 8;
            song.Size = chunkSize;
            song.RiffEnd = end;
            return song;
        }
        // A 5-byte payload advances at by 14: header, payload and pad byte.
        at += 8 + chunkSize + (chunkSize & 1);
    }
    return song;
}

}  // namespace kelvoro
