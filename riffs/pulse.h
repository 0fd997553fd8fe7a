#pragma once
// The count-in and the click: a pulse added to a loaded riff as a track of its own, so that it
// sounds through the riff's own output and stops, loops and rewinds with it. The count-in is one
// bar of sticks before the riff, in the metre and tempo the riff starts with (its tempo map at tick
// 0); the click strikes every beat of the riff. Both use the drum channel (9), whose notes light no
// key as long as the riff's sax part is on another channel; for a riff whose sax part is itself on
// channel 9 the pulse moves to a channel the riff leaves free, played with the General MIDI
// woodblock, so that it still lights nothing. Lives beside the game, not with the practice
// history, because the game and the answer's listener (which must know how far the count-in moves
// the expected notes) both sit on this floor. Qt-free. Not thread-safe: a song is changed on one
// thread, before it plays.

#include <cstdint>

#include "midi/midi_data.h"

namespace kelvoro {

struct TPulseOptions {
    bool CountIn = false;
    bool Click = false;
};

// What AddCountInAndClick did to a song.
struct TPulse {
    int Track = -1;                   // index of the added track, -1 when nothing was added
    int Channel = -1;                 // the channel the pulse plays on
    std::int32_t CountInTicks = 0;    // every event of the riff moved this much later
    std::int32_t MsPerQuarter = 600;  // the tempo at tick 0, as the player reads it
    std::int32_t PPQN = TMidiData::kDefaultPPQN;

    // The count-in's length on the song's clock, with the player's whole-millisecond arithmetic.
    std::int32_t CountInSongMs() const;
    // The count-in's length in real time when the player plays at tempoPercent: how much later the
    // riff's notes come than without a count-in.
    double CountInMs(int tempoPercent) const;
};

// The General MIDI drum notes and the program used on another channel.
inline constexpr int kSticksNote = 31;
inline constexpr int kClickAccentNote = 76;  // hi wood block, on the first beat of a bar
inline constexpr int kClickNote = 77;        // low wood block
inline constexpr int kWoodblockProgram = 115;

// Adds the pulse the options ask for to an active song whose sax part is on saxChannel. The sax
// track's notes keep their place relative to every other track; the song's other tracks keep
// their indexes, the pulse track comes last. With neither option, or when the riff leaves no
// channel for the pulse, the song is not touched and the result has Track -1.
TPulse AddCountInAndClick(TMidiData& song, int saxChannel, const TPulseOptions& options);

// Quarter notes per minute of the riff at its start, played at tempoPercent (what a tempo
// control shows beside its percentage).
double RiffBeatsPerMinute(const TMidiData& song, int tempoPercent);

}  // namespace kelvoro
