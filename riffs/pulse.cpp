#include "riffs/pulse.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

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
        song.Track(t)->RetimeEvents([ticks](const TMidiEvent& event) {
            return event.Time != 0 || IsNote(event) ? event.Time + ticks : event.Time;
        });
    }
    return true;
}

// Undoes ShiftRiff for a riff that gets no pulse after all; notes that stood at tick 0 come back
// after the set-up of that tick.
void UnshiftRiff(TMidiData& song, std::int32_t ticks) {
    for (int t = 0; t < song.TrackCount(); ++t) {
        song.Track(t)->RetimeEvents(
            [ticks](const TMidiEvent& event) { return event.Time == 0 ? 0 : event.Time - ticks; });
    }
}

void AddStroke(std::vector<TStroke>& strokes, int channel, std::int32_t at, std::int32_t until,
               std::uint8_t note, std::uint8_t velocity) {
    strokes.push_back({at, static_cast<std::uint8_t>(0x90 | channel), note, velocity});
    strokes.push_back(
        {std::max(until, at + 1), static_cast<std::uint8_t>(0x80 | channel), note, 0});
}

// Every beat from `from` to the end of the song, following the metre changes of the tempo map:
// each change starts its own grid of beats, as the song position counts them.
void AddClicks(std::vector<TStroke>& strokes, const TMidiData& song, int channel,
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

void FillPulseTrack(TMidiTrackStream& track, std::vector<TStroke> strokes, int program, int channel,
                    std::int32_t end) {
    // Note-offs first within a tick, so a stroke never cuts the next one short.
    std::stable_sort(strokes.begin(), strokes.end(), [](const TStroke& a, const TStroke& b) {
        if (a.Time != b.Time) return a.Time < b.Time;
        return (a.Status & 0xF0) < (b.Status & 0xF0);
    });
    if (program >= 0) {
        track.InsertEvent(0,
                          {static_cast<std::uint8_t>(0xC0 | channel),
                           static_cast<std::uint8_t>(program), 0, nullptr},
                          0);
    }
    for (const TStroke& s : strokes) track.InsertEvent(s.Time, {s.Status, s.Note, s.Velocity}, 0);
    track.InsertMetaEvent(end, kMetaEndOfTrack, 0, nullptr);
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

    // Checked before the riff moves, so that a riff at the song model's limits plays as it was.
    if (song.TrackCount() >= TMidiData::kMaxTracks) return pulse;
    std::int32_t countIn = 0;
    if (options.CountIn && ShiftRiff(song, bar)) countIn = bar;

    std::vector<TStroke> strokes;
    for (std::int32_t at = 0; at < countIn; at += beat) {
        AddStroke(strokes, channel, at, at + std::max(beat / 4, 1),
                  at == 0 ? voice.CountInAccent : voice.CountIn, at == 0 ? 110 : 90);
    }
    const std::int32_t end = std::max(SongEnd(song), countIn);
    if (options.Click) AddClicks(strokes, song, channel, voice, countIn, end);
    const int program = channel == kDrumChannel ? -1 : kWoodblockProgram;
    const std::size_t events = strokes.size() + (program >= 0 ? 1 : 0) + 1;  // and the end
    if (events > static_cast<std::size_t>(TMidiTrackStream::kCapacity)) {
        if (countIn > 0) UnshiftRiff(song, countIn);
        return pulse;
    }
    FillPulseTrack(song.AddTrack(), std::move(strokes), program, channel, end);
    pulse.Track = song.TrackCount() - 1;
    pulse.Channel = channel;
    pulse.CountInTicks = countIn;
    pulse.MsPerQuarter = start.MsPerQuarter();
    pulse.PPQN = start.PPQN();
    return pulse;
}

double RiffBeatsPerMinute(const TMidiData& song, int tempoPercent) {
    TMidiPosition start;
    start.SetMidiData(&song);
    start.SeekTick(0);
    return 60000.0 / start.MsPerQuarter() * tempoPercent / 100.0;
}

}  // namespace kelvoro
