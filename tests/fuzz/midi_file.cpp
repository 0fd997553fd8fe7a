// Reads any bytes as a song; a song that reads must write, read back to the same events, and
// survive the operations the windows use on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "midi/midi_data.h"

using kelvoro::TMidiData;
using kelvoro::TMidiEvent;

namespace {

// Walks both songs by index and stops at the first difference. Track and event counts are compared
// before anything is fetched, so an index taken from one song is also in range in the other.
bool SameEvents(const TMidiData& a, const TMidiData& b) {
    if (a.TrackCount() != b.TrackCount()) return false;
    for (int t = 0; t < a.TrackCount(); ++t) {
        const auto& x = *a.Track(t);
        const auto& y = *b.Track(t);
        if (x.EventCount() != y.EventCount()) return false;
        for (int i = 0; i < x.EventCount(); ++i) {
            const TMidiEvent& e = *x.Event(i);
            const TMidiEvent& f = *y.Event(i);
            if (e.Time != f.Time || e.DataLength != f.DataLength ||
                e.Data.Status != f.Data.Status) {
                return false;
            }
            // Data with a length is compared through Block, otherwise Data1 and Data2 count, and
            // only for statuses below 0xF0. An event from 0xF0 up without a block has to agree in
            // time, length and status alone.
            if (e.DataLength > 0) {
                if (std::memcmp(e.Data.Block, f.Data.Block, e.DataLength) != 0) return false;
            } else if (e.Data.Status < 0xF0 &&
                       (e.Data.Data1 != f.Data.Data1 || e.Data.Data2 != f.Data.Data2)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TMidiData song;
    kelvoro::TMemoryStream input(std::vector<std::uint8_t>(data, data + size));
    try {
        song.LoadFromStream(input);
    } catch (const kelvoro::Exception&) {
        // A refused load must leave the song inactive and without tracks; half-read content counts
        // as a failure.
        if (song.Active() || song.TrackCount() != 0) std::abort();
        return 0;
    }

    kelvoro::TMemoryStream written;
    song.SaveToStream(written);
    TMidiData again;
    written.SetPosition(0);
    try {
        again.LoadFromStream(written);
    } catch (const kelvoro::Exception&) {
        if (song.TrackCount() > 0) std::abort();  // a written song must read back
    }
    if (song.TrackCount() > 0 && !SameEvents(song, again)) std::abort();

    for (int t = 0; t < song.TrackCount(); ++t) {
        auto& track = *song.Track(t);
        (void)track.TrackName();
        (void)track.FindEvent(size > 0 ? data[0] : 0, t & 1);
        // Even tracks get patch 65 and odd ones 66. A track already holding kCapacity events keeps
        // its patch.
        if (track.EventCount() < kelvoro::TMidiTrackStream::kCapacity) track.SetPatch(65 + (t & 1));
    }
    // This result is not read back; the save just has to get through the changed tracks.
    song.SaveToStream(written);
    return 0;
}
