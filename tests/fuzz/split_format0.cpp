// Splits any bytes; when the input reads as a song, the split file must read too and hold every
// channel message of the original at the same absolute tick.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "midi/midi_data.h"
#include "midi/split_format0.h"

namespace {

using ChannelEvent = std::tuple<std::int32_t, std::uint8_t, std::uint8_t, std::uint8_t>;

// Reads from a fresh stream over the bytes, so the position another stream was left at does not
// matter. Only kelvoro::Exception means unreadable; anything else thrown goes on to the fuzzer.
bool Read(const std::vector<std::uint8_t>& bytes, kelvoro::TMidiData& song) {
    kelvoro::TMemoryStream stream(bytes);
    try {
        song.LoadFromStream(stream);
    } catch (const kelvoro::Exception&) {
        return false;
    }
    return true;
}

// Sorting the flattened tuples hides which track a message sits in and its order within a tick. A
// note-on at tick 96 moved from track 0 to track 3 compares equal, while a lost or doubled one
// changes the list.
std::vector<ChannelEvent> ChannelEvents(const kelvoro::TMidiData& song) {
    std::vector<ChannelEvent> events;
    for (int t = 0; t < song.TrackCount(); ++t) {
        const auto& track = *song.Track(t);
        for (int i = 0; i < track.EventCount(); ++i) {
            const auto& e = *track.Event(i);
            if (e.Data.Status >= 0x80 && e.Data.Status < 0xF0) {
                events.emplace_back(e.Time, e.Data.Status, e.Data.Data1, e.Data.Data2);
            }
        }
    }
    std::stable_sort(events.begin(), events.end());
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> original(data, data + size);
    kelvoro::TMemoryStream stream(original);
    kelvoro::SplitFormat0(&stream);
    if (stream.Bytes() == original) return 0;

    kelvoro::TMidiData before, after;
    // Changed bytes are judged only if the original was readable as a song.
    if (!Read(original, before)) return 0;
    if (!Read(stream.Bytes(), after)) std::abort();
    if (ChannelEvents(before) != ChannelEvents(after)) std::abort();
    return 0;
}
