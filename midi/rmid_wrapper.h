#pragma once
// The RIFF "RMID" wrapper of a Standard MIDI File: "RIFF" (in any case), the little-endian size of
// what follows, the form "RMID", then subchunks (ID, little-endian size, payload padded to an even
// size); the song is the payload of the "data" subchunk. The song model and the format-0 splitter
// both find the song here, so a wrapped file is read and split alike.

#include <cstddef>
#include <cstdint>

namespace kelvoro {

enum TRmidLookup {
    rlNotRiff,      // no RIFF wrapper: the bytes are the song itself
    rlNoRmidForm,   // a RIFF file of another form, or one whose size runs past the bytes
    rlNoDataChunk,  // an RMID file without a whole "data" subchunk inside its RIFF chunk
    rlFound,
};

struct TRmidSong {
    TRmidLookup Lookup = rlNotRiff;
    std::size_t Offset = 0;   // the song's first byte, right after the "data" subchunk header
    std::size_t Size = 0;     // the song's bytes
    std::size_t RiffEnd = 0;  // one past the RIFF chunk; bytes after it belong to no chunk
};

TRmidSong LocateRmidSong(const std::uint8_t* bytes, std::size_t size);

}  // namespace kelvoro
