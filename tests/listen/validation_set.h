#pragma once
// The listening is measured on two sets of answers that share no riff, no sound and no room.
//
// Development set: the sax parts of starter riffs, rendered by FluidSynth with the saxophones of
// FluidR3_GM and TimGM6mb, in the five rooms of answer_renders.h (clean; reverb 40 50 60; white
// noise 20 dB under the horn; the band 6 dB under, undelayed; all at once). The analysis's
// constants were fitted on these.
//
// Validation set: riffs generated here with fixed seeds (the four saxophones, 2 to 4 bars at 80 to
// 180 bpm, some changing tempo, lines on the chord tones of a progression over a bass on every
// beat, some with a comping piano or guitar and drums); played with the wrong and the extra note
// on a pitch the band sounds; sounded by the saxophones of the OPL-3 FM soundfont and by two tones
// synthesised here (additive with formants and breath; a filtered sawtooth with a weak
// fundamental), the band always by the OPL-3 soundfont; heard dry, for the sounds alone, and in
// rooms of their own (microphone colouring, a small and a large reverb, white, pink and brown
// noise, the band at 0, -6 and -12 dB with the delay of a speaker 2 to 4 m away, all at once).
//
// The rule: nothing is ever fitted on the validation set. Its figures say how the listener does
// on what it has not seen; a change made because of them turns them into development figures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/listen/answer_renders.h"

namespace kelvoro::test {

// The generated riffs: a Standard MIDI File for each index below kValidationRiffs (its seed) and
// the riff's name; the first count of them loaded as test riffs, the saxophone's part on track 1.
inline constexpr std::size_t kValidationRiffs = 16;
std::vector<std::uint8_t> ValidationRiffMidi(std::size_t index, std::string* name);
std::vector<TTestRiff> ValidationRiffs(std::size_t count);

// How a validation answer is played: the human touch of the development set, with the wrong and
// the extra note on the band's pitches.
THumanTouch ValidationTouch(std::size_t riffIndex);

enum TToneKind { tkSoundFont, tkAdditive, tkFilteredSaw };

struct TValidationSound {
    std::string Name;
    TToneKind Kind = tkSoundFont;
    std::string SoundFont;   // tkSoundFont's file
    std::uint32_t Seed = 0;  // the synthesised tones' formants, scoops and breath
};

// The soundfont of the validation set's bands and its FluidSynth saxophones; empty when missing.
std::string ValidationSoundFont();
// The sounds at hand: the soundfont's saxophones when it is installed, the two tones always.
std::vector<TValidationSound> ValidationSounds();

// A tone of ours played as performed, at 48 kHz: each note at exactly its DetuneCents (a scoop
// may lead into it, vibrato of VibratoCents around it), so that the pitch heard can be checked
// against the pitch made.
std::vector<float> SynthesizeTone(const TPerformance& performance, TToneKind kind,
                                  std::uint32_t seed);

enum TNoiseColour { ncNone, ncWhite, ncPink, ncBrown };

struct TValidationRoom {
    std::string Name;
    TRoom Beside = rmClean;  // the development room of the same kind, for the side-by-side table
    std::string Effects;     // sox effects on the horn and the band: microphone, reverb
    TNoiseColour Noise = ncNone;
    double NoiseDb = 0;            // under the horn's power
    std::optional<double> BandDb;  // the band against the horn
    double BandDelayMs = 0;        // the band's sound from its speaker to the microphone
    std::string Key() const;       // everything that goes into a render
};

// The first is dry: the sound alone.
const std::vector<TValidationRoom>& ValidationRooms();

// Renders (or finds in the cache) the answer with that sound in that room: the path of a 16-bit
// 48 kHz WAV, or an empty text when a tool failed.
std::string RenderValidationAnswer(const TRenderTools& tools, const TTestRiff& riff,
                                   const TPerformance& performance, const TValidationSound& sound,
                                   const TValidationRoom& room);

}  // namespace kelvoro::test
