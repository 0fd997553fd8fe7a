#pragma once
// What a response pass should sound like, in milliseconds from the pass's first tick: the notes the
// player owes (the sax track, sounding and written pitch) and what the band plays meanwhile, timed
// by the same tempo map the player follows. Qt-free. Not thread-safe: built once, then only read.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "midi/midi_data.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {

struct TExpectedNote {
    int Sounding = 0;  // MIDI note, concert pitch
    int Written = 0;   // as the saxophonist reads it
    double OnMs = 0;
    double OffMs = 0;
};

struct TBackingNote {
    int Note = 0;
    double OnMs = 0;
    double OffMs = 0;
    bool Drum = false;  // General MIDI channel 10: no pitch worth comparing
};

struct TPassNotes {
    std::vector<TExpectedNote> Expected;  // by OnMs, then pitch
    std::vector<TBackingNote> Backing;    // by OnMs
    int Transposition = 0;                // sounding to written, of the chosen saxophone
    // Sounding notes a player of that saxophone may produce: the tessitura widened by a low-A
    // horn below and some altissimo above, and always every expected note.
    int TessituraLow = 0;
    int ListenLow = 0;
    int ListenHigh = 127;
    double EndMs = 0;  // the last expected note's end
};

// Milliseconds of ticks by a song's tempo map, as the player walks it (integer milliseconds per
// quarter, a quarter of 600 ms until the first tempo event); the map is read once.
class TTempoClock {
  public:
    explicit TTempoClock(TMidiData& song);
    ~TTempoClock();
    TTempoClock(const TTempoClock&) = delete;
    TTempoClock& operator=(const TTempoClock&) = delete;
    double Ms(std::int32_t tick);

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// Splits a format-0 file per channel and loads it as the game does; raises the song model's error.
void LoadRiffSong(std::vector<std::uint8_t> bytes, TMidiData& song);

// The pass notes of song with track saxTrack as the player's part. The song is only read; its
// tempo map is walked by a position of its own.
TPassNotes PassNotesFromSong(TMidiData& song, int saxTrack, const TSaxProfile& sax);

// The notes of a pass that starts fromSongMs into the song (a count-in skipped) and plays at
// tempoPercent of the song's own tempo: every time counted from the pass's first tick, in real
// milliseconds. What lies before the pass's start is left out.
TPassNotes PassNotesForPlay(TPassNotes notes, double fromSongMs, int tempoPercent);

// The saxophone of a name as the command line or the settings give it ("alto", "Alto"); nullptr
// for none.
const TSaxProfile* SaxProfileByName(const std::string& name);

}  // namespace kelvoro
