#include "riffs/pulse.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/memory_stream.h"
#include "playback/position.h"

namespace kelvoro {
namespace {

struct TStroke {
    std::int32_t Time;
    std::uint8_t Status;
    std::uint8_t Note;
    std::uint8_t Velocity;
};

// The notes struck: on the drum channel General MIDI drum sounds, elsewhere pitches of the
// woodblock program (high for the first beat of a bar).
struct TPulseVoice {
    std::uint8_t CountInAccent, CountIn, ClickAccent, Click;
};
constexpr TPulseVoice kDrumVoice{kSticksNote, kSticksNote, kClickAccentNote, kClickNote};
constexpr TPulseVoice kWoodblockVoice{88, 83, 84, 79};

bool IsNote(const TMidiEvent& event) {
    const std::uint8_t kind = event.Data.Status & 0xF0;
    return kind == 0x80 || kind == 0x90;
}

int PulseChannel(const TMidiData& song, int saxChannel) {
    if (saxChannel != kDrumChannel) return kDrumChannel;
    std::array<bool, 16> used{};
    for (int t = 0; t < song.TrackCount(); ++t) {
        const TMidiTrackStream& track = *song.Track(t);
        for (int i = 0; i < track.EventCount(); ++i) {
            const std::uint8_t status = track.Event(i)->Data.Status;
            if (status >= 0x80 && status < 0xF0) used[status & 0x0F] = true;
        }
    }
    // The highest free channel: riffs fill their channels from the bottom.
    for (int channel = 15; channel >= 0; --channel) {
        if (channel != kDrumChannel && !used[channel]) return channel;
    }
    return -1;
}

std::int32_t SongEnd(const TMidiData& song) {
    std::int32_t end = 0;
    for (int t = 0; t < song.TrackCount(); ++t) {
        const TMidiTrackStream& track = *song.Track(t);
        if (track.EventCount() > 0) end = std::max(end, track.Event(track.EventCount() - 1)->Time);
    }
    return end;
}

// Moves every event of the riff one bar later. What sets a track up at tick 0 (programs,
// controllers, names, the tempo and metre of the tempo map) stays there, so that the count-in
// already plays in the riff's tempo, metre and sound; notes and everything later move.
bool ShiftRiff(TMidiData& song, std::int32_t ticks) {
    if (SongEnd(song) > std::numeric_limits<std::int32_t>::max() - ticks) return false;
    for (int t = 0; t < song.TrackCount(); ++t) {
        TMidiTrackStream& track = *song.Track(t);
        if (track.EventCount() == 0) continue;
        for (int i = 0; i < track.EventCount(); ++i) {
            TMidiEvent& event = *track.Event(i);
            if (event.Time != 0 || IsNote(event)) event.Time += ticks;
        }
        // A note at tick 0 may have come before a set-up event of the same tick. The song is read
        // again from its bytes afterwards, so the track's own bookkeeping follows the new order.
        TMidiEvent* first = track.Event(0);
        std::stable_sort(first, first + track.EventCount(),
                         [](const TMidiEvent& a, const TMidiEvent& b) { return a.Time < b.Time; });
    }
    return true;
}

void AddStroke(std::vector<TStroke>& strokes, int channel, std::int32_t at, std::int32_t until,
               std::uint8_t note, std::uint8_t velocity) {
    strokes.push_back({at, static_cast<std::uint8_t>(0x90 | channel), note, velocity});
    strokes.push_back(
        {std::max(until, at + 1), static_cast<std::uint8_t>(0x80 | channel), note, 0});
}

// Every beat from `from` to the end of the song, following the metre changes of the tempo map:
// each change starts its own grid of beats, as the song position counts them.
void AddClicks(std::vector<TStroke>& strokes, TMidiData& song, int channel,
               const TPulseVoice& voice, std::int32_t from, std::int32_t end) {
    std::vector<std::int32_t> changes{0};
    if (const TMidiTrackStream* map = song.Track(0)) {
        for (int i = 0; i < map->EventCount(); ++i) {
            const TMidiEvent& e = *map->Event(i);
            if (e.Data.Status == 0xFF && e.DataLength >= 3 && e.Data.Block != nullptr &&
                e.Data.Block[0] == kMetaTimeSignature && e.Time > 0 && e.Time != changes.back())
                changes.push_back(e.Time);
        }
    }
    TMidiPosition position;
    position.SetMidiData(&song);
    for (std::size_t c = 0; c < changes.size(); ++c) {
        const std::int32_t start = changes[c];
        const std::int32_t stop = c + 1 < changes.size() ? changes[c + 1] : end;
        position.SeekTick(start);
        const std::int32_t beat = position.TicksPerBeat();
        const std::int32_t perBar = position.TicksPerBar() / beat;
        const std::int32_t length = std::max(beat / 4, 1);
        std::int64_t k = from > start ? (from - start + beat - 1) / beat : 0;
        for (std::int64_t at = start + k * beat; at < stop && at < end; at += beat, ++k) {
            const auto tick = static_cast<std::int32_t>(at);
            const bool accent = k % perBar == 0;
            AddStroke(strokes, channel, tick, std::min(tick + length, end),
                      accent ? voice.ClickAccent : voice.Click, accent ? 100 : 72);
        }
    }
}

void PutVarLen(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(bytes[--n] | 0x80);
    out.push_back(bytes[0]);
}

std::vector<std::uint8_t> TrackChunk(std::vector<TStroke> strokes, int program, int channel,
                                     std::int32_t end) {
    // Note-offs first within a tick, so a stroke never cuts the next one short.
    std::stable_sort(strokes.begin(), strokes.end(), [](const TStroke& a, const TStroke& b) {
        if (a.Time != b.Time) return a.Time < b.Time;
        return (a.Status & 0xF0) < (b.Status & 0xF0);
    });
    std::vector<std::uint8_t> body;
    if (program >= 0) {
        body.insert(body.end(), {0x00, static_cast<std::uint8_t>(0xC0 | channel),
                                 static_cast<std::uint8_t>(program)});
    }
    std::int32_t last = 0;
    for (const TStroke& s : strokes) {
        PutVarLen(body, static_cast<std::uint32_t>(s.Time - last));
        last = s.Time;
        body.insert(body.end(), {s.Status, s.Note, s.Velocity});
    }
    PutVarLen(body, static_cast<std::uint32_t>(std::max(end - last, 0)));
    body.insert(body.end(), {0xFF, kMetaEndOfTrack, 0x00});

    std::vector<std::uint8_t> chunk{'M', 'T', 'r', 'k'};
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk.push_back(static_cast<std::uint8_t>(size >> shift));
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

}  // namespace

std::int32_t TPulse::CountInSongMs() const {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(CountInTicks) * MsPerQuarter /
                                     std::max(PPQN, 1));
}

double TPulse::CountInMs(int tempoPercent) const {
    return CountInSongMs() * 100.0 / std::max(tempoPercent, 1);
}

TPulse AddCountInAndClick(TMidiData& song, int saxChannel, const TPulseOptions& options) {
    TPulse pulse;
    if ((!options.CountIn && !options.Click) || !song.Active() || song.TrackCount() == 0)
        return pulse;
    const int channel = PulseChannel(song, saxChannel);
    if (channel < 0) return pulse;

    TMidiPosition start;
    start.SetMidiData(&song);
    start.SeekTick(0);
    const std::int32_t beat = start.TicksPerBeat();
    const std::int32_t bar = start.TicksPerBar();
    const TPulseVoice& voice = channel == kDrumChannel ? kDrumVoice : kWoodblockVoice;

    TMemoryStream before;
    song.SaveToStream(before);
    before.SetPosition(0);
    std::int32_t countIn = 0;
    if (options.CountIn && ShiftRiff(song, bar)) countIn = bar;

    std::vector<TStroke> strokes;
    for (std::int32_t at = 0; at < countIn; at += beat) {
        AddStroke(strokes, channel, at, at + std::max(beat / 4, 1),
                  at == 0 ? voice.CountInAccent : voice.CountIn, at == 0 ? 110 : 90);
    }
    const std::int32_t end = std::max(SongEnd(song), countIn);
    if (options.Click) AddClicks(strokes, song, channel, voice, countIn, end);

    TMemoryStream shifted;
    song.SaveToStream(shifted);
    std::vector<std::uint8_t> bytes = shifted.TakeBytes();
    if (bytes[8] == 0 && bytes[9] == 0)
        bytes[9] = 1;  // a format-0 riff with a second track is format 1
    const auto tracks = static_cast<std::uint16_t>(song.TrackCount() + 1);
    bytes[10] = static_cast<std::uint8_t>(tracks >> 8);
    bytes[11] = static_cast<std::uint8_t>(tracks);
    std::vector<std::uint8_t> chunk = TrackChunk(
        std::move(strokes), channel == kDrumChannel ? -1 : kWoodblockProgram, channel, end);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());

    try {
        TMemoryStream withPulse(std::move(bytes));
        song.LoadFromStream(withPulse);
    } catch (const Exception&) {
        // Only a riff at the song model's limits gets here; it plays as it was.
        song.LoadFromStream(before);
        return pulse;
    }
    pulse.Track = song.TrackCount() - 1;
    pulse.Channel = channel;
    pulse.CountInTicks = countIn;
    pulse.MsPerQuarter = start.MsPerQuarter();
    pulse.PPQN = start.PPQN();
    return pulse;
}

double RiffBeatsPerMinute(const TMidiData& song, int tempoPercent) {
    TMidiPosition start;
    start.SetMidiData(const_cast<TMidiData*>(&song));  // the position only reads the song
    start.SeekTick(0);
    return 60000.0 / start.MsPerQuarter() * tempoPercent / 100.0;
}

}  // namespace kelvoro
