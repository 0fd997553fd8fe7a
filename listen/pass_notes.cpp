/*
 * Turns a MIDI song into the notes of a response pass: those expected from the player and those of
 * the backing, timed in milliseconds. LoadRiffSong makes the song from bytes, and
 * PassNotesFromSong pairs its note events, converts their ticks through a TTempoClock and sorts
 * the results. PassNotesForPlay then refits such a list to a starting point and tempo, working on
 * its own copy.
 */
#include "listen/pass_notes.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "midi/split_format0.h"
#include "playback/scheduler.h"

namespace kelvoro {
namespace {

// A note pulled flat may sound a semitone under the tessitura, and a low-A baritone's written A
// one more below; altissimo goes well past the top.
constexpr int kListenBelow = 1;
// Both margins are in semitones and widen the range listened to, not the notes expected.
constexpr int kListenAbove = 7;

struct TTickNote {
    int Note = 0;
    int Channel = 0;
    std::int32_t On = 0;
    std::int32_t Off = 0;
};

// Note-on/note-off pairs of one track; a note never released ends with the track.
std::vector<TTickNote> TrackNotes(const TMidiTrackStream& track) {
    std::vector<TTickNote> notes;
    std::map<std::pair<int, int>, std::vector<std::size_t>> sounding;  // (channel, note) -> open
    std::int32_t last = 0;
    for (int i = 0; i < track.EventCount(); ++i) {
        const TMidiEvent& event = *track.Event(i);
        last = std::max(last, event.Time);
        const int kind = event.Data.Status & 0xF0;
        if (kind != 0x80 && kind != 0x90) continue;
        const int channel = event.Data.Status & 0x0F;
        const std::pair<int, int> key{channel, event.Data.Data1};
        // A note-on with velocity 0 is a release in MIDI, so it falls through to the branch below.
        if (kind == 0x90 && event.Data.Data2 > 0) {
            sounding[key].push_back(notes.size());
            // The -1 marks a note still open; the loop at the end replaces it with the time of the
            // track's last event.
            notes.push_back({event.Data.Data1, channel, event.Time, -1});
        } else if (auto open = sounding.find(key);
                   open != sounding.end() && !open->second.empty()) {
            // The oldest sounding one of that key ends first.
            notes[open->second.front()].Off = event.Time;
            open->second.erase(open->second.begin());
        }
    }
    for (TTickNote& note : notes) {
        if (note.Off < 0) note.Off = last;
    }
    return notes;
}

}  // namespace

struct TTempoClock::TImpl {
    TMidiScheduler Tempo;  // the tempo map read once, the player's own
};

TTempoClock::TTempoClock(TMidiData& song) : impl_(std::make_unique<TImpl>()) {
    impl_->Tempo.SetSong(&song);
}

TTempoClock::~TTempoClock() = default;

// The division is between integers, so 1999999 ns gives 1 ms, not 2.
double TTempoClock::Ms(std::int32_t tick) {
    // Whole milliseconds, as the song position counts them.
    return static_cast<double>(impl_->Tempo.SongNsAtTick(tick) / 1000000);
}

void LoadRiffSong(std::vector<std::uint8_t> bytes, TMidiData& song) {
    TMemoryStream stream(std::move(bytes));
    SplitFormat0(&stream);
    // Loading has to begin at the first byte, wherever the split left the stream.
    stream.SetPosition(0);
    song.LoadFromStream(stream);
    song.SetActive(true);
}

TPassNotes PassNotesFromSong(TMidiData& song, int saxTrack, const TSaxProfile& sax) {
    TPassNotes pass;
    pass.Transposition = sax.Transposition;
    pass.TessituraLow = sax.LowNote;
    pass.ListenLow = std::min(sax.LowNote - kListenBelow, sax.LowestNote);
    pass.ListenHigh = sax.HighNote + kListenAbove;
    TTempoClock clock(song);
    for (int t = 0; t < song.TrackCount(); ++t) {
        for (const TTickNote& note : TrackNotes(*song.Track(t))) {
            const double on = clock.Ms(note.On);
            // Keeps a note from ending before it starts.
            const double off = std::max(clock.Ms(note.Off), on);
            if (t == saxTrack) {
                // Holds both the written and the sounding pitch: a written 60 with a transposition
                // of -9 sounds as 51.
                pass.Expected.push_back({note.Note, note.Note + sax.Transposition, on, off});
            } else {
                pass.Backing.push_back({note.Note, on, off, note.Channel == kDrumChannel});
            }
        }
    }
    // Notes starting together are ordered by pitch, which makes the result independent of the
    // order of events in the track.
    std::sort(pass.Expected.begin(), pass.Expected.end(),
              [](const TExpectedNote& a, const TExpectedNote& b) {
                  return a.OnMs != b.OnMs ? a.OnMs < b.OnMs : a.Sounding < b.Sounding;
              });
    std::stable_sort(pass.Backing.begin(), pass.Backing.end(),
                     [](const TBackingNote& a, const TBackingNote& b) { return a.OnMs < b.OnMs; });
    for (const TExpectedNote& note : pass.Expected) {
        // A riff that leaves the profile's range widens the listening range, so each expected note
        // lies inside it.
        pass.ListenLow = std::min(pass.ListenLow, note.Sounding);
        pass.ListenHigh = std::max(pass.ListenHigh, note.Sounding);
        pass.EndMs = std::max(pass.EndMs, note.OffMs);
    }
    return pass;
}

// From 2000 ms at 50 percent the scale is 2, so a note at 3000 ms moves to 1000 * 2 = 2000 ms.
// Tempos below 1 percent count as 1, which avoids dividing by zero.
TPassNotes PassNotesForPlay(TPassNotes notes, double fromSongMs, int tempoPercent) {
    const double scale = 100.0 / std::max(tempoPercent, 1);
    auto toPass = [&](double songMs) { return (songMs - fromSongMs) * scale; };
    std::vector<TExpectedNote> expected;
    for (TExpectedNote note : notes.Expected) {
        // An expected note begun before the start is dropped whole, whereas a backing note still
        // sounding then is kept and starts at 0.
        if (note.OnMs < fromSongMs) continue;
        note.OnMs = toPass(note.OnMs);
        note.OffMs = toPass(note.OffMs);
        expected.push_back(note);
    }
    std::vector<TBackingNote> backing;
    for (TBackingNote note : notes.Backing) {
        if (note.OffMs <= fromSongMs) continue;
        note.OnMs = std::max(0.0, toPass(note.OnMs));
        note.OffMs = toPass(note.OffMs);
        backing.push_back(note);
    }
    notes.Expected = std::move(expected);
    notes.Backing = std::move(backing);
    // Counted afresh, as the old end was in song time; it stays 0 if no expected note is left.
    notes.EndMs = 0;
    for (const TExpectedNote& note : notes.Expected)
        notes.EndMs = std::max(notes.EndMs, note.OffMs);
    return notes;
}

const TSaxProfile* SaxProfileByName(const std::string& name) {
    auto lower = [](std::string text) {
        // Taken as unsigned char because std::tolower is undefined for negative values, which a
        // plain char may hold.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    for (const TSaxProfile& sax : SaxProfiles) {
        if (lower(sax.Name) == lower(name)) return &sax;
    }
    return nullptr;
}

}  // namespace kelvoro
