#pragma once
// Answers made for the listening tests and benchmark: a riff's sax part played with a human touch
// (onsets moved, notes detuned, vibrato, a wrong, a missed and an extra note), rendered by
// FluidSynth's command-line renderer with a soundfont's saxophone, then put in a room: sox's
// reverb, white noise at 20 dB SNR, the riff's own backing 6 dB under the answer. Renders are kept
// in a cache folder, keyed by what went into them, so a second run renders nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "listen/pass_notes.h"
#include "listen/verdicts.h"

namespace kelvoro::test {

// One note as the player plays it; times in riff ms.
struct TPlayedNote {
    int Note = 0;
    double OnMs = 0;
    double OffMs = 0;
    int Velocity = 100;
    double DetuneCents = 0;
    double VibratoCents = 0;  // depth either side
    double VibratoHz = 5.5;
};

// How the answer departs from the riff, and what the analysis must say about each note.
struct THumanTouch {
    double MaxShiftMs = 0;  // onsets moved by up to this, either way
    double MaxDetuneCents = 0;
    bool Vibrato = false;     // on notes of 300 ms and longer
    bool WrongNote = false;   // one note a whole tone up
    bool MissedNote = false;  // one note left out
    bool ExtraNote = false;   // one note added where the riff rests, or after its end
    std::uint32_t Seed = 1;
    // The wrong and the extra note on a pitch class the band sounds at that moment, where one is
    // near: the mistake a listener that takes the band for the player lets through.
    bool ChordToneWrong = false;
    bool ChordToneExtra = false;
};

struct TPerformance {
    std::vector<TPlayedNote> Notes;
    std::vector<TVerdict> Expected;  // per expected note: what it must be judged
    std::vector<double> ShiftMs;     // per expected note: how far its onset was moved
    std::vector<double> DetuneCents;
    int Extras = 0;
    std::vector<TPlayedNote> ExtraNotes;  // the notes played that answer none
    int ChordToneWrong = -1;  // the expected note played wrong on a pitch class the band sounds
};

TPerformance Perform(const TPassNotes& pass, const THumanTouch& touch);

enum TRoom { rmClean, rmReverb, rmNoise, rmBacking, rmAll };
const char* RoomName(TRoom room);

struct TRenderTools {
    std::string FluidSynth;  // empty when missing
    std::string Sox;
    std::string CacheDir;
    static TRenderTools Find(const std::string& cacheDir);
    bool Usable() const { return !FluidSynth.empty() && !Sox.empty(); }
};

// The soundfonts of the two Debian packages the tests use; those installed.
std::vector<std::string> TestSoundFonts();

// A riff ready to be answered: the song's pass notes for a saxophone and its backing's events.
struct TTestRiff {
    std::string Name;
    const TSaxProfile* Sax = nullptr;
    TPassNotes Pass;
    std::vector<std::uint8_t> BackingMidi;  // the other tracks, timed by our tempo map
};

TTestRiff LoadTestRiff(const std::string& name, std::vector<std::uint8_t> midiBytes,
                       std::optional<int> saxTrack = std::nullopt);

// Single notes across the saxophone's tessitura, every other semitone, each 400 ms long and alone
// (one a second): how a soundfont's preset starts its notes when nothing else sounds.
TTestRiff IsolatedNotesRiff(const TSaxProfile& sax);

// The riffs of the starter collection and of tests/fixtures/midi that have a sax part; read from
// the collection file the build made.
std::vector<TTestRiff> StarterRiffs(const std::string& collectionPath, std::size_t count);

// The reverb of the development rooms (sox's reverb options): a small room, moderate
// reverberance, some damping, a short pre-delay.
inline constexpr const char* kDevReverb = "40 50 60 100 10 0";

// Renders (or finds in the cache) the answer in that room at 48 kHz, the band bandDb against the
// answer and the reverb's options where the room has them; the path of a 16-bit WAV, or an empty
// text when a tool failed (its output goes to stderr).
std::string RenderAnswer(const TRenderTools& tools, const TTestRiff& riff,
                         const TPerformance& performance, const std::string& soundFont, TRoom room,
                         double bandDb = -6, const std::string& reverb = kDevReverb);

// A Standard MIDI File of the played notes on the saxophone's program (1 tick = 1 ms).
std::vector<std::uint8_t> PerformanceMidi(const TPerformance& performance, int program);

// What the validation set's renders share with these.
struct TSmfEvent {
    std::int32_t Tick = 0;
    int Order = 0;                    // ties: lower first
    std::vector<std::uint8_t> Bytes;  // a channel message or a meta event (FF type length data)
};
// Format 0 for one track, format 1 for more; each track's events sorted by tick, then order.
std::vector<std::uint8_t> StandardMidiFile(std::vector<std::vector<TSmfEvent>> tracks,
                                           int division);
// A file name's stem for what went into a render.
std::string CacheKey(const std::vector<std::uint8_t>& bytes, const std::string& more);
// A MIDI file rendered dry by FluidSynth with a soundfont, or found in the cache; empty on failure.
std::string SynthesizeMidi(const TRenderTools& tools, const std::vector<std::uint8_t>& midi,
                           const std::string& soundFont);
// Runs a shell command; its failure goes to stderr.
bool RunTool(const std::string& command);
std::string ShellQuoted(const std::string& path);
// Mean square of the samples (48 kHz) between two riff times.
double PowerOver(const std::vector<float>& samples, double fromMs, double toMs);
// A 16-bit WAV at 48 kHz; false, with the reason on stderr, when it could not be written.
bool SaveWav(const std::vector<float>& samples, const std::string& path);
// True when a band note of that pitch class sounds from onMs through its first 50 ms (or to offMs).
bool BandSoundsPitchClass(const TPassNotes& pass, int note, double onMs, double offMs);

}  // namespace kelvoro::test
