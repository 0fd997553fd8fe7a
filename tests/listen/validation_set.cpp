/*
 * Builds repeatable random riffs as MIDI files with a band, and recordings of answers to them. A
 * riff's index seeds one generator, from which tempo, key, chords, line and band are drawn in
 * turn, so a draw added or moved changes those after it. A performance becomes a dry tone, from a
 * soundfont or one of two synthesisers; a room then adds the band, sox effects and noise, in that
 * order. Synthesised tones and room renders are stored under names derived from their inputs, and
 * an existing file is returned without rendering again.
 */
#include "tests/listen/validation_set.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "listen/wav_file.h"

namespace kelvoro::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
// Divides evenly by 3 and 4, so triplets (160 ticks) and sixteenths (120 ticks) fall on whole
// ticks.
constexpr int kDivision = 480;
constexpr int kSaxChannel = 0;
constexpr int kBassChannel = 1;
constexpr int kCompChannel = 2;
constexpr double kMinNoteMs = 100;

// C++ remainders keep the sign, so the second step is needed: Mod12(-4) is 8, not -4.
int Mod12(int value) {
    return ((value % 12) + 12) % 12;
}

double Uniform(std::mt19937& random, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
}

int UniformInt(std::mt19937& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

// Takes a draw from the generator whenever it is called, so a condition that short-circuits in
// front of it changes what is drawn later.
bool Chance(std::mt19937& random, double p) {
    return Uniform(random, 0, 1) < p;
}

// ---- Riffs ------------------------------------------------------------------------------------

struct TChord {
    int Root = 0;  // pitch class
    std::vector<int> Intervals;
    // Compares pitch classes, in any octave: a dominant seventh on root 7 holds note 65, as
    // Mod12(65 - 7) is 10.
    bool Holds(int note) const {
        return std::find(Intervals.begin(), Intervals.end(), Mod12(note - Root)) != Intervals.end();
    }
};

// Progressions by scale degree (semitones from the key) and chord quality.
const std::vector<int> kMajor7 = {0, 4, 7, 11};
const std::vector<int> kMinor7 = {0, 3, 7, 10};
const std::vector<int> kDominant7 = {0, 4, 7, 10};
const std::vector<int> kHalfDiminished = {0, 3, 6, 10};

// Picks one of four four-chord progressions from the major or minor set and moves its degrees to
// the key: degree 10 in key 5 has root 3.
std::vector<TChord> Progression(std::mt19937& random, int key, bool minor) {
    using TStep = std::pair<int, const std::vector<int>*>;
    const std::vector<std::vector<TStep>> major = {
        {{0, &kMajor7}, {9, &kMinor7}, {2, &kMinor7}, {7, &kDominant7}},
        {{0, &kMajor7}, {5, &kMajor7}, {7, &kDominant7}, {0, &kMajor7}},
        {{2, &kMinor7}, {7, &kDominant7}, {0, &kMajor7}, {0, &kMajor7}},
        {{0, &kMajor7}, {7, &kDominant7}, {9, &kMinor7}, {5, &kMajor7}}};
    const std::vector<std::vector<TStep>> minorKey = {
        {{0, &kMinor7}, {5, &kMinor7}, {7, &kDominant7}, {0, &kMinor7}},
        {{0, &kMinor7}, {8, &kMajor7}, {3, &kMajor7}, {10, &kDominant7}},
        {{2, &kHalfDiminished}, {7, &kDominant7}, {0, &kMinor7}, {0, &kMinor7}},
        {{0, &kMinor7}, {10, &kDominant7}, {8, &kMajor7}, {7, &kDominant7}}};
    const auto& choices = minor ? minorKey : major;
    std::vector<TChord> chords;
    for (const TStep& step : choices[static_cast<std::size_t>(UniformInt(random, 0, 3))])
        chords.push_back({Mod12(key + step.first), *step.second});
    return chords;
}

// A beat's rhythm: note starts and lengths in beats.
struct TCell {
    int Beats = 1;
    std::vector<std::pair<double, double>> Notes;
    bool Run = false;  // stepwise, one direction
    int Weight = 1;
};

// The first cell has to stay a one-beat note, because WriteLine puts it in place of a rest at the
// riff's start. The weights are relative: with all eight cells in play, the pair of half beats
// comes 4 times in 17.
const std::vector<TCell>& Cells() {
    static const std::vector<TCell> cells = {
        {1, {{0, 1}}, false, 3},
        {1, {{0, 0.5}, {0.5, 0.5}}, false, 4},
        {1, {{0, 1.0 / 3}, {1.0 / 3, 1.0 / 3}, {2.0 / 3, 1.0 / 3}}, true, 2},
        {1, {{0, 0.25}, {0.25, 0.25}, {0.5, 0.25}, {0.75, 0.25}}, true, 2},
        {2, {{0, 2}}, false, 2},
        {2, {{0, 1.5}, {1.5, 0.5}}, false, 2},
        {1, {{0.5, 0.5}}, false, 1},
        {1, {}, false, 1}};
    return cells;
}

struct TLineNote {
    std::int32_t On = 0;
    std::int32_t Off = 0;
    int Note = 0;
};

// Everything about the riff's line and harmony, settled before any MIDI is written. Sax, Chords
// and the tempos have to be filled before WriteLine runs, since they decide which pitches and
// rhythms fit.
struct TRiffPlan {
    const TSaxProfile* Sax = nullptr;
    int Bars = 2;
    int Tempo = 120;
    int ChangeBar = -1;  // the bar from which SecondTempo holds
    int SecondTempo = 120;
    int Key = 0;
    bool Minor = false;
    bool ChordsPerHalfBar = false;
    std::vector<TChord> Chords;
    std::vector<TLineNote> Line;

    double BeatMs(int bar) const {
        return 60000.0 / (ChangeBar >= 0 && bar >= ChangeBar ? SecondTempo : Tempo);
    }
    // With two chords a bar, bar 1 beat 2 is slot 3; past the fourth chord the progression starts
    // over, so bar 2 is back at the first. With one chord a bar, a two-bar riff hears only the
    // first two.
    const TChord& ChordAt(int bar, int beat) const {
        const int slot = ChordsPerHalfBar ? 2 * bar + beat / 2 : bar;
        return Chords[static_cast<std::size_t>(slot) % Chords.size()];
    }
    // The minor scale is the natural one, so the third of the dominant chord on degree 7 lies
    // outside it although it is a chord tone.
    bool InScale(int note) const {
        static constexpr std::array<int, 7> major = {0, 2, 4, 5, 7, 9, 11};
        static constexpr std::array<int, 7> minor = {0, 2, 3, 5, 7, 8, 10};
        const auto& scale = Minor ? minor : major;
        return std::find(scale.begin(), scale.end(), Mod12(note - Key)) != scale.end();
    }
};

// The chord tone nearest to target within the horn's range.
int NearestChordTone(const TRiffPlan& plan, const TChord& chord, int target) {
    int best = target;
    // Searches outwards, the lower neighbour first, so 58 wins over 62 for a target of 60. If no
    // chord tone lies within 11 semitones and in range, the target itself comes back.
    for (int distance = 0; distance < 12; ++distance) {
        for (int candidate : {target - distance, target + distance}) {
            if (candidate >= plan.Sax->LowNote && candidate <= plan.Sax->HighNote &&
                chord.Holds(candidate))
                return candidate;
        }
    }
    return best;
}

// The line: chord tones on the beats, scale steps between, runs, repeats and octave leaps; one
// rest long enough for an extra note in the middle and the last beat free.
void WriteLine(TRiffPlan& plan, std::mt19937& random) {
    const int low = plan.Sax->LowNote;
    const int high = plan.Sax->HighNote;
    int note =
        NearestChordTone(plan, plan.Chords.front(), (low + high) / 2 + UniformInt(random, -4, 4));
    int direction = Chance(random, 0.5) ? 1 : -1;
    const int restBar = plan.Bars == 2 ? 0 : 1;
    // Moves at least one semitone and on to the next chord or scale tone. It does not look at the
    // horn's range; the check after the note is chosen does.
    auto step = [&](int from, int dir, bool chordTone, const TChord& chord) {
        int to = from;
        do {
            to += dir;
        } while (chordTone ? !chord.Holds(to) : !plan.InScale(to));
        return to;
    };
    auto inRange = [&](int n) { return n >= low && n <= high; };
    bool first = true;
    for (int bar = 0; bar < plan.Bars; ++bar) {
        const double beatMs = plan.BeatMs(bar);
        int endBeat = 4;
        // Ends the bar early by enough beats for 800 ms: at 120 bpm a beat is 500 ms, 800 / 500
        // rounds up to 2, and the line stops after two beats.
        if (bar == restBar)
            endBeat = 4 - std::clamp(static_cast<int>(std::ceil(800.0 / beatMs)), 1, 3);
        if (bar == plan.Bars - 1) endBeat = std::min(endBeat, 3);
        int beat = 0;
        while (beat < endBeat) {
            std::vector<const TCell*> fits;
            int total = 0;
            for (const TCell& cell : Cells()) {
                if (cell.Beats > endBeat - beat) continue;
                double shortest = 4;
                for (const auto& n : cell.Notes) shortest = std::min(shortest, n.second);
                // Uses 0.9 where notes sound for 0.92 of their length, so rounding to ticks cannot
                // bring one under the minimum. At 140 bpm a beat is 428.6 ms: sixteenths give 96.4
                // ms and drop out, triplets give 128.6 ms and stay.
                if (shortest * beatMs * 0.9 < kMinNoteMs) continue;
                fits.push_back(&cell);
                total += cell.Weight;
            }
            // A weighted draw by subtraction: with weights 3, 4 and 1 a pick of 5 leaves 2 after
            // the first cell and -2 after the second, which is chosen. One-beat cells fit wherever
            // the loop runs, so fits is not empty.
            int pick = UniformInt(random, 0, total - 1);
            const TCell* cell = fits.front();
            for (const TCell* candidate : fits) {
                if ((pick -= candidate->Weight) < 0) {
                    cell = candidate;
                    break;
                }
            }
            // Only a cell with no notes at all is replaced; one that starts on the half beat may
            // still open the riff.
            if (first && cell->Notes.empty()) cell = &Cells().front();
            for (const auto& [start, length] : cell->Notes) {
                const TChord& chord = plan.ChordAt(bar, beat + static_cast<int>(start));
                const bool onBeat = start == std::floor(start);
                if (!first) {
                    // Applies inside runs too, so a run may turn; the riff's first note skips all
                    // this and keeps the starting pitch.
                    if (Chance(random, 0.3)) direction = -direction;
                    // Outside runs, a value below 0.12 repeats the note, even on a beat whose
                    // chord does not hold it; from there to 0.22 it leaps an octave; above that it
                    // moves by chord or scale.
                    const double r = Uniform(random, 0, 1);
                    if (cell->Run) {
                        note = step(note, direction, false, chord);
                    } else if (r < 0.12) {
                        // A repeated note.
                    } else if (r < 0.22) {
                        // Tries the octave in the current direction, then the other way, and stays
                        // put if neither is in range. On a beat the result is then moved to a
                        // chord tone if it is not one.
                        const int leap = inRange(note + 12 * direction) ? note + 12 * direction
                                                                        : note - 12 * direction;
                        note = inRange(leap) ? leap : note;
                        if (onBeat && !chord.Holds(note))
                            note = NearestChordTone(plan, chord, note);
                    } else if (onBeat) {
                        note = NearestChordTone(plan, chord,
                                                note + direction * UniformInt(random, 1, 5));
                    } else {
                        note = step(note, direction, Chance(random, 0.5), chord);
                    }
                    if (!inRange(note)) {
                        direction = -direction;
                        note = NearestChordTone(plan, chord, std::clamp(note, low, high));
                    }
                }
                first = false;
                const double lengthMs = length * beatMs;
                const double gate = lengthMs >= 250 && Chance(random, 0.2) ? 0.6 : 0.92;
                // Rounded, since a third of a beat is not exact: bar 1, beat 2, start 1/3 is (4 +
                // 2 + 1/3) * 480 = 3040.
                const auto on =
                    static_cast<std::int32_t>(std::lround((4 * bar + beat + start) * kDivision));
                const auto off =
                    on + static_cast<std::int32_t>(std::lround(length * gate * kDivision));
                plan.Line.push_back({on, off, note});
            }
            beat += cell->Beats;
        }
    }
}

// A negative data2 leaves the second data byte out, as program changes need. The callers pass
// order -1 for set-up events, 0 for note-offs and 1 for note-ons.
TSmfEvent Channel(std::int32_t tick, int order, int status, int data1, int data2 = -1) {
    TSmfEvent event{
        tick, order, {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(data1)}};
    if (data2 >= 0) event.Bytes.push_back(static_cast<std::uint8_t>(data2));
    return event;
}

// Status 0xFF, the type, one length byte, then the data. MIDI lengths use the top bit to announce
// another byte, so data has to stay below 128 bytes.
TSmfEvent Meta(std::int32_t tick, int type, const std::vector<std::uint8_t>& data) {
    TSmfEvent event{tick, -1, std::vector<std::uint8_t>(data.size() + 3)};
    event.Bytes[0] = 0xFF;
    event.Bytes[1] = static_cast<std::uint8_t>(type);
    event.Bytes[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), event.Bytes.begin() + 3);
    return event;
}

TSmfEvent TrackName(const std::string& name) {
    return Meta(0, 0x03, std::vector<std::uint8_t>(name.begin(), name.end()));
}

TSmfEvent Tempo(std::int32_t tick, int bpm) {
    // MIDI tempo is microseconds per quarter note in three bytes, high byte first: 120 bpm is
    // 500000, or 07 A1 20.
    const auto us = static_cast<std::uint32_t>(60000000 / bpm);
    return Meta(tick, 0x51,
                {static_cast<std::uint8_t>(us >> 16), static_cast<std::uint8_t>(us >> 8),
                 static_cast<std::uint8_t>(us)});
}

void AddNote(std::vector<TSmfEvent>& track, int channel, std::int32_t on, std::int32_t off,
             int note, int velocity) {
    track.push_back(Channel(on, 1, 0x90 | channel, note, velocity));
    track.push_back(Channel(off, 0, 0x80 | channel, note, 0));
}

}  // namespace

std::vector<std::uint8_t> ValidationRiffMidi(std::size_t index, std::string* name) {
    // The index alone seeds the generator, so a riff comes out the same whichever others are asked
    // for.
    std::mt19937 random(0x7A1D0u + static_cast<std::uint32_t>(index) * 7919u);
    TRiffPlan plan;
    plan.Sax = &SaxProfiles[index % SaxProfiles.size()];
    plan.Bars = UniformInt(random, 2, 4);
    plan.Tempo = UniformInt(random, 80, 180);
    if (index % 3 == 2) {
        // A tempo change from the middle bar on, as a riff that pushes or settles.
        plan.ChangeBar = plan.Bars / 2;
        const std::array<double, 4> factors = {0.75, 0.85, 1.2, 1.3};
        // The clamp can undo the change: at 80 bpm a factor of 0.75 gives 60, which goes back to
        // 80, and ChangeBar is then cleared.
        plan.SecondTempo = std::clamp(
            static_cast<int>(std::lround(
                plan.Tempo * factors[static_cast<std::size_t>(UniformInt(random, 0, 3))])),
            80, 180);
        if (plan.SecondTempo == plan.Tempo) plan.ChangeBar = -1;
    }
    plan.Key = UniformInt(random, 0, 11);
    plan.Minor = Chance(random, 0.5);
    plan.ChordsPerHalfBar = plan.Tempo <= 120 && Chance(random, 0.5);
    plan.Chords = Progression(random, plan.Key, plan.Minor);
    // A line of rests and long notes says little: draw again until it has some notes.
    for (int attempt = 0;
         attempt < 20 && plan.Line.size() < static_cast<std::size_t>(3 * plan.Bars + 2);
         ++attempt) {
        // Each try starts from an empty line but goes on with the same generator. Two bars need 8
        // notes and four need 14; the twentieth line is kept whatever its length.
        plan.Line.clear();
        WriteLine(plan, random);
    }
    const bool comping = Chance(random, 0.6);
    const bool drums = Chance(random, 0.75);

    // The tempo track comes first and the sax second; the band's tracks follow, with the comping
    // and the drums only when drawn.
    std::vector<std::vector<TSmfEvent>> tracks(2);
    tracks[0] = {TrackName("Tempo"), Meta(0, 0x58, {4, 2, 24, 8}), Tempo(0, plan.Tempo)};
    if (plan.ChangeBar >= 0)
        tracks[0].push_back(Tempo(plan.ChangeBar * 4 * kDivision, plan.SecondTempo));

    tracks[1] = {TrackName(std::string(plan.Sax->Name) + " Sax"),
                 Channel(0, -1, 0xC0 | kSaxChannel, plan.Sax->Patch)};
    for (const TLineNote& n : plan.Line)
        AddNote(tracks[1], kSaxChannel, n.On, n.Off, n.Note, UniformInt(random, 90, 110));

    // The bass on every beat: the root on the bar's first, then often the horn's own pitch class.
    std::vector<TSmfEvent> bass = {TrackName("Bass"),
                                   Channel(0, -1, 0xC0 | kBassChannel, UniformInt(random, 32, 35))};
    for (int bar = 0; bar < plan.Bars; ++bar) {
        for (int beat = 0; beat < 4; ++beat) {
            const TChord& chord = plan.ChordAt(bar, beat);
            const std::int32_t on = (4 * bar + beat) * kDivision;
            int pitchClass = chord.Root;
            const auto horn = std::find_if(plan.Line.begin(), plan.Line.end(),
                                           [&](const TLineNote& n) { return n.On == on; });
            // Tested before the rule for the root, so even a bar's first beat may take the horn's
            // pitch class instead of the root.
            if (horn != plan.Line.end() && chord.Holds(horn->Note) && Chance(random, 0.6)) {
                pitchClass = Mod12(horn->Note);
            } else if (beat > 0) {
                pitchClass =
                    Mod12(chord.Root +
                          chord.Intervals[static_cast<std::size_t>(UniformInt(random, 0, 2))]);
            }
            // Puts the pitch class into 28 to 39, or an octave higher, up to 51: class 0 gives 28
            // + 8 = 36. Staying below 52 keeps the bass apart from the chords, and the riff test
            // tells the two by that.
            const int note = 28 + Mod12(pitchClass - 28) + (Chance(random, 0.2) ? 12 : 0);
            AddNote(bass, kBassChannel, on, on + kDivision * 9 / 10, note,
                    UniformInt(random, 85, 100));
        }
    }
    tracks.push_back(std::move(bass));

    if (comping) {
        const bool guitar = Chance(random, 0.5);
        std::vector<TSmfEvent> comp = {
            TrackName(guitar ? "Guitar" : "Piano"),
            Channel(0, -1, 0xC0 | kCompChannel,
                    guitar ? UniformInt(random, 24, 27) : UniformInt(random, 0, 4))};
        const int voices = UniformInt(random, 3, 4);
        for (int bar = 0; bar < plan.Bars; ++bar) {
            // On the chord's first beat and on the and of three (or of the half bar's second beat).
            const std::vector<std::pair<double, double>> hits =
                plan.ChordsPerHalfBar ? std::vector<std::pair<double, double>>{{0, 1.5}, {2, 1.5}}
                                      : std::vector<std::pair<double, double>>{{0, 2}, {2.5, 1.2}};
            for (const auto& [at, length] : hits) {
                const TChord& chord = plan.ChordAt(bar, static_cast<int>(at));
                const auto on = static_cast<std::int32_t>((4 * bar + at) * kDivision);
                const auto off = on + static_cast<std::int32_t>(length * kDivision);
                for (int v = 0; v < voices; ++v) {
                    const int pitchClass =
                        Mod12(chord.Root + chord.Intervals[static_cast<std::size_t>(v)]);
                    // Folds each voice into 52 to 63, so the chord is often inverted: classes 0, 4
                    // and 7 become 60, 52 and 55.
                    AddNote(comp, kCompChannel, on, off, 52 + Mod12(pitchClass - 52),
                            UniformInt(random, 65, 80));
                }
            }
        }
        tracks.push_back(std::move(comp));
    }
    if (drums) {
        std::vector<TSmfEvent> kit = {TrackName("Drums")};
        for (int bar = 0; bar < plan.Bars; ++bar) {
            // Note 42 is struck on the half beats too only while a beat lasts at least 400 ms,
            // that is up to 150 bpm; faster bars get one stroke a beat.
            const bool eighths = plan.BeatMs(bar) >= 400;
            for (int half = 0; half < 8; ++half) {
                const std::int32_t on = (8 * bar + half) * kDivision / 2;
                if (half % 2 == 0 || eighths) AddNote(kit, kDrumChannel, on, on + 60, 42, 70);
                if (half == 0 || half == 4) AddNote(kit, kDrumChannel, on, on + 60, 36, 95);
                if (half == 2 || half == 6) AddNote(kit, kDrumChannel, on, on + 60, 38, 90);
            }
        }
        tracks.push_back(std::move(kit));
    }
    if (name != nullptr) {
        char text[96];
        std::snprintf(
            text, sizeof text, "val %02zu %s %d bpm%s", index, plan.Sax->Name, plan.Tempo,
            plan.ChangeBar >= 0 ? (" to " + std::to_string(plan.SecondTempo)).c_str() : "");
        *name = text;
    }
    return StandardMidiFile(std::move(tracks), kDivision);
}

std::vector<TTestRiff> ValidationRiffs(std::size_t count) {
    std::vector<TTestRiff> riffs;
    for (std::size_t i = 0; i < std::min(count, kValidationRiffs); ++i) {
        std::string name;
        std::vector<std::uint8_t> midi = ValidationRiffMidi(i, &name);
        riffs.push_back(LoadTestRiff(name, std::move(midi), 1));
    }
    return riffs;
}

THumanTouch ValidationTouch(std::size_t riffIndex) {
    THumanTouch touch{
        40, 25, true, true, true, true, 0x5EED0u + static_cast<std::uint32_t>(riffIndex)};
    touch.ChordToneWrong = true;
    touch.ChordToneExtra = true;
    return touch;
}

// ---- Sounds -----------------------------------------------------------------------------------

std::string ValidationSoundFont() {
    // Callers take an empty result as the font not being installed: the soundfont sound drops out
    // and rooms with a band give no render.
    const char* path = "/usr/share/sounds/sf2/OPL-3_FM_128M.sf2";
    return fs::exists(path) ? path : "";
}

std::vector<TValidationSound> ValidationSounds() {
    std::vector<TValidationSound> sounds;
    if (!ValidationSoundFont().empty())
        sounds.push_back({"OPL-3 FM", tkSoundFont, ValidationSoundFont(), 0});
    sounds.push_back({"additive", tkAdditive, "", 0xADD1u});
    sounds.push_back({"filtered saw", tkFilteredSaw, "", 0x5A3u});
    return sounds;
}

namespace {

// A second-order section (the cookbook's forms), run over a whole buffer.
struct TBiquad {
    // The defaults pass the signal unchanged. There is no A0, as Make divides it out of the other
    // five.
    double B0 = 1, B1 = 0, B2 = 0, A1 = 0, A2 = 0;

    static TBiquad Make(double b0, double b1, double b2, double a0, double a1, double a2) {
        return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    }
    static TBiquad BandPass(double hz, double q) {
        const double w = 2 * M_PI * hz / kRate, alpha = std::sin(w) / (2 * q);
        return Make(alpha, 0, -alpha, 1 + alpha, -2 * std::cos(w), 1 - alpha);
    }
    static TBiquad HighPass(double hz, double q) {
        const double w = 2 * M_PI * hz / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        return Make((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    static TBiquad LowPass(double hz, double q) {
        const double w = 2 * M_PI * hz / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        return Make((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    static TBiquad Peak(double hz, double q, double db) {
        // The gain at hz is a squared, hence 40 and not 20 in the exponent: 6 dB gives a = 1.41
        // and a gain of 2.0.
        const double w = 2 * M_PI * hz / kRate, alpha = std::sin(w) / (2 * q),
                     a = std::pow(10, db / 40);
        return Make(1 + alpha * a, -2 * std::cos(w), 1 - alpha * a, 1 + alpha / a, -2 * std::cos(w),
                    1 - alpha / a);
    }
    void Run(std::vector<float>& samples) const {
        // The state starts from silence on each call, so a sound has to go through in one piece;
        // split up, it would lose the filter's memory at each joint.
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& sample : samples) {
            const double x = sample;
            const double y = B0 * x + B1 * x1 + B2 * x2 - A1 * y1 - A2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            sample = static_cast<float>(y);
        }
    }
};

// One played note as the tones shape it; times in seconds from the note-on.
struct TNotePlan {
    double OnS = 0;
    double LengthS = 0;
    double Note = 0;  // with its detune
    double ScoopCents = 0;
    double ScoopS = 0;
    double AttackS = 0.03;
    double VibratoCents = 0;
    double VibratoHz = 5.5;
    double Gain = 1;
    double TiltDb = 0;  // per octave, on top of the sound's own
};

constexpr double kReleaseS = 0.03;
// A note is cut off after this much release. That is five time constants, where the level is down
// to exp(-5), about -43 dB.
constexpr double kTailS = 0.15;

std::vector<TNotePlan> PlanNotes(const TPerformance& performance, std::mt19937& random) {
    std::vector<TNotePlan> plans;
    // The number of draws depends on whether a note gets a scoop, so a change early on can alter
    // the character of later notes and of the tone drawn next.
    for (const TPlayedNote& played : performance.Notes) {
        TNotePlan plan;
        plan.OnS = played.OnMs / 1000;
        plan.LengthS = std::max(0.0, played.OffMs - played.OnMs) / 1000;
        plan.Note = played.Note + played.DetuneCents / 100;
        if (Chance(random, 0.35)) {
            plan.ScoopCents = -Uniform(random, 30, 80);
            plan.ScoopS = Uniform(random, 0.04, 0.08);
        }
        plan.AttackS = Uniform(random, 0.02, 0.06);
        plan.VibratoCents = played.VibratoCents;
        plan.VibratoHz = played.VibratoHz;
        plan.Gain = played.Velocity / 110.0;
        plan.TiltDb = Uniform(random, -1.5, 1.5);
        plans.push_back(plan);
    }
    return plans;
}

// The pitch over the note: the scoop eases into the note, vibrato grows in after 150 ms as in
// PerformanceMidi's; the mean over the steady part is the note with its detune.
double NoteAt(const TNotePlan& plan, double t) {
    double cents = 0;
    // A note without a scoop has ScoopS 0 and skips this branch, so nothing divides by zero.
    // Halfway through, a scoop of -60 cents stands at -30.
    if (t < plan.ScoopS) {
        const double x = t / plan.ScoopS;
        cents += plan.ScoopCents * (1 - x * x * (3 - 2 * x));
    }
    if (plan.VibratoCents > 0 && t > 0.15)
        cents += plan.VibratoCents * std::min(1.0, (t - 0.15) / 0.1) *
                 std::sin(2 * M_PI * plan.VibratoHz * t);
    return plan.Note + cents / 100;
}

double LevelAt(const TNotePlan& plan, double t) {
    if (t < 0 || t > plan.LengthS + kTailS) return 0;
    double level = t < plan.AttackS ? 0.5 - 0.5 * std::cos(M_PI * t / plan.AttackS)
                                    : 1 - 0.12 * std::min(1.0, (t - plan.AttackS) / 0.6);
    // Multiplies the level instead of replacing it, so a note let go during its attack fades
    // without a step.
    if (t > plan.LengthS) level *= std::exp(-(t - plan.LengthS) / kReleaseS);
    return level * plan.Gain;
}

double Hz(double note) {
    return 440.0 * std::exp2((note - 69) / 12);
}

std::size_t Sample(double seconds) {
    return static_cast<std::size_t>(std::max(0.0, seconds) * kRate);
}

float Peak(const std::vector<float>& samples) {
    float most = 0;
    for (float s : samples) most = std::max(most, std::abs(s));
    return most;
}

void Normalize(std::vector<float>& samples, float peak) {
    const float most = Peak(samples);
    if (most > 0)
        for (float& s : samples) s *= peak / most;
}

double Power(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

// Partials under a spectral envelope of two or three formants and a tilt, with breath noise
// band-passed and following the notes' levels, stronger in the attacks.
std::vector<float> AdditiveTone(const std::vector<TNotePlan>& plans, std::size_t length,
                                std::mt19937& random) {
    struct TFormant {
        double Hz, Db, WidthOctaves;
    };
    std::vector<TFormant> formants = {
        {Uniform(random, 450, 650), Uniform(random, 8, 14), Uniform(random, 0.25, 0.45)},
        {Uniform(random, 1200, 1800), Uniform(random, 6, 12), Uniform(random, 0.25, 0.45)}};
    if (Chance(random, 0.5))
        formants.push_back(
            {Uniform(random, 2500, 3300), Uniform(random, 4, 9), Uniform(random, 0.25, 0.4)});
    const double tilt = -6 + Uniform(random, -2, 2);
    const double breathDb = Uniform(random, -30, -22);
    const TBiquad breathBand = TBiquad::BandPass(Uniform(random, 2000, 4500), 0.7);
    // The tilt is zero at 200 Hz and grows per octave: at -6 dB it takes 12 dB off at 800 Hz. A
    // formant adds its full Db at its centre and about 61 % of that one width away.
    auto envelopeDb = [&](double hz, double noteTilt) {
        double db = (tilt + noteTilt) * std::log2(hz / 200);
        for (const TFormant& f : formants) {
            const double octaves = std::log2(hz / f.Hz) / f.WidthOctaves;
            db += f.Db * std::exp(-0.5 * octaves * octaves);
        }
        return db;
    };
    std::vector<float> tone(length, 0.0f);
    std::vector<float> breath(length, 0.0f);
    constexpr std::size_t kBlock = 32;
    constexpr double kTopHz = 10000;
    std::vector<double> amplitudes;
    for (const TNotePlan& plan : plans) {
        const std::size_t from = Sample(plan.OnS);
        const std::size_t to = std::min(length, Sample(plan.OnS + plan.LengthS + kTailS));
        double phase = 0;
        for (std::size_t n = from; n < to; ++n) {
            const double t = static_cast<double>(n - from) / kRate;
            const double f0 = Hz(NoteAt(plan, t));
            // The amplitudes are renewed every 32 samples, under a millisecond, which spares the
            // samples between the logarithms and powers. A note's first sample is always such a
            // point, so no amplitudes carry over from the note before.
            if ((n - from) % kBlock == 0) {
                amplitudes.clear();
                for (int k = 1; k * f0 < kTopHz; ++k) {
                    // Partials fade out towards the top rather than stop at it.
                    const double fade = std::min(1.0, (kTopHz - k * f0) / 2000);
                    amplitudes.push_back(fade * std::pow(10, envelopeDb(k * f0, plan.TiltDb) / 20));
                }
            }
            // Adding up the phase keeps the wave continuous while the pitch moves; wrapping by
            // whole turns does not affect the partials, since their numbers are whole.
            phase = std::fmod(phase + 2 * M_PI * f0 / kRate, 2 * M_PI);
            // sin(k phase) by the recurrence of the partials.
            const double twoCos = 2 * std::cos(phase);
            // sin((k + 1)p) = 2 cos(p) sin(kp) - sin((k - 1)p), started from sin(0) and sin(p),
            // gives all partials from one sine and one cosine per sample.
            double previous = 0, current = std::sin(phase), sum = 0;
            for (double a : amplitudes) {
                sum += a * current;
                const double next = twoCos * current - previous;
                previous = current;
                current = next;
            }
            const double level = LevelAt(plan, t);
            tone[n] += static_cast<float>(level * sum);
            // Holds only the level for now, tripled in the attack and 20 ms beyond; the noise is
            // multiplied in below.
            breath[n] += static_cast<float>(level * (t < plan.AttackS + 0.02 ? 3.0 : 1.0));
        }
    }
    std::vector<float> noise(length);
    std::normal_distribution<double> white(0, 1);
    for (float& s : noise) s = static_cast<float>(white(random));
    breathBand.Run(noise);
    for (std::size_t n = 0; n < length; ++n) breath[n] *= noise[n];
    const double tonePower = Power(tone), breathPower = Power(breath);
    const double gain =
        breathPower > 0 ? std::sqrt(tonePower / breathPower) * std::pow(10, breathDb / 20) : 0;
    for (std::size_t n = 0; n < length; ++n) tone[n] += static_cast<float>(gain * breath[n]);
    return tone;
}

// A band-limited sawtooth (polyBLEP) through a high-pass that leaves low notes a fundamental
// weaker than their second partial, two resonances and a gentle top cut: brighter than the
// additive tone, and made another way.
std::vector<float> FilteredSawTone(const std::vector<TNotePlan>& plans, std::size_t length,
                                   std::mt19937& random) {
    std::vector<float> tone(length, 0.0f);
    // Rounds off the sawtooth's jump over the sample on either side of it. At phase 0 it returns
    // -1, which turns the sawtooth's -1 into 0, halfway through the jump; away from the jump it
    // returns 0.
    auto blep = [](double t, double dt) {
        if (t < dt) {
            const double x = t / dt;
            return x + x - x * x - 1;
        }
        if (t > 1 - dt) {
            const double x = (t - 1) / dt;
            return x * x + x + x + 1;
        }
        return 0.0;
    };
    for (const TNotePlan& plan : plans) {
        const std::size_t from = Sample(plan.OnS);
        const std::size_t to = std::min(length, Sample(plan.OnS + plan.LengthS + kTailS));
        double phase = Uniform(random, 0, 1);
        for (std::size_t n = from; n < to; ++n) {
            const double t = static_cast<double>(n - from) / kRate;
            const double dt = Hz(NoteAt(plan, t)) / kRate;
            phase += dt;
            if (phase >= 1) phase -= 1;
            tone[n] += static_cast<float>(LevelAt(plan, t) * (2 * phase - 1 - blep(phase, dt)));
        }
    }
    const double highPass = Uniform(random, 260, 380);
    // The filters run after all notes are summed, each over the result of the one before. A braced
    // list evaluates in order, so the draws inside it keep their sequence.
    for (const TBiquad& filter :
         {TBiquad::HighPass(highPass, 0.707), TBiquad::Peak(Uniform(random, 900, 1500), 2, 9),
          TBiquad::Peak(Uniform(random, 2400, 3400), 2.5, 6), TBiquad::LowPass(6500, 0.707)})
        filter.Run(tone);
    return tone;
}

// Everything a synthesised tone's render depends on.
std::string Describe(const TPerformance& performance) {
    // Becomes part of the cache key: a field of TPlayedNote that the synthesis comes to use has to
    // be written here too, or an old render would be returned for a different performance.
    std::string text;
    char line[160];
    for (const TPlayedNote& n : performance.Notes) {
        std::snprintf(line, sizeof line, "%d %.3f %.3f %d %.4f %.4f %.4f;", n.Note, n.OnMs, n.OffMs,
                      n.Velocity, n.DetuneCents, n.VibratoCents, n.VibratoHz);
        text += line;
    }
    return text;
}

std::string DryRender(const TRenderTools& tools, const TTestRiff& riff,
                      const TPerformance& performance, const TValidationSound& sound) {
    if (sound.Kind == tkSoundFont)
        return SynthesizeMidi(tools, PerformanceMidi(performance, riff.Sax->Patch),
                              sound.SoundFont);
    // The tone's version goes into the key: a change to the synthesis makes new renders.
    const std::string path =
        tools.CacheDir + "/" +
        CacheKey({}, "tone v1 " + sound.Name + " " + std::to_string(sound.Seed) + " " +
                         Describe(performance)) +
        ".wav";
    // The key holds the sound's name and seed but not its kind, so sounds of different kinds need
    // different names or seeds.
    if (fs::exists(path)) return path;
    // Written under another name and renamed when complete, so an interrupted write is not taken
    // for a finished render.
    const std::string part = path + ".part.wav";
    if (!SaveWav(SynthesizeTone(performance, sound.Kind, sound.Seed), part)) return "";
    fs::rename(part, path);
    return path;
}

// Noise of a colour at unit power: white; pink (-3 dB an octave, Kellet's filter); brown (-6 dB an
// octave, a leaky integral, the rumble of a room).
std::vector<float> ColouredNoise(TNoiseColour colour, std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<float> noise(length);
    double b0 = 0, b1 = 0, b2 = 0, level = 0;
    for (float& s : noise) {
        const double w = white(random);
        if (colour == ncPink) {
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            s = static_cast<float>(b0 + b1 + b2 + w * 0.1848);
        } else if (colour == ncBrown) {
            // The leak keeps the sum from wandering off: it forgets with a time constant of 200
            // samples, so the spectrum is flat below about 38 Hz.
            level = 0.995 * level + 0.1 * w;
            s = static_cast<float>(level);
        } else {
            s = static_cast<float>(w);
        }
    }
    // At unit power, the caller sets the noise's level with its gain alone.
    const double power = Power(noise);
    if (power > 0)
        for (float& s : noise) s = static_cast<float>(s / std::sqrt(power));
    return noise;
}

// A microphone's colouring: a band-pass, a presence peak and a tilt, drawn once from a seed.
std::string MicrophoneEffects(std::uint32_t seed) {
    std::mt19937 random(seed);
    char text[200];
    std::snprintf(text, sizeof text,
                  "highpass %.0f lowpass %.0f equalizer %.0f 1.2q %+.1f treble %+.1f bass %+.1f",
                  Uniform(random, 90, 180), Uniform(random, 8000, 12000),
                  Uniform(random, 1800, 4000), Uniform(random, 2, 6), Uniform(random, -4, 4),
                  Uniform(random, -4, 3));
    return text;
}

}  // namespace

std::vector<float> SynthesizeTone(const TPerformance& performance, TToneKind kind,
                                  std::uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<TNotePlan> plans = PlanNotes(performance, random);
    double end = 0;
    for (const TNotePlan& plan : plans) end = std::max(end, plan.OnS + plan.LengthS);
    // Room for the pass's end and its summary, as a render of the soundfonts has.
    const std::size_t length = Sample(end + 1.5);
    std::vector<float> tone = kind == tkFilteredSaw ? FilteredSawTone(plans, length, random)
                                                    : AdditiveTone(plans, length, random);
    Normalize(tone, 0.5f);
    return tone;
}

std::string TValidationRoom::Key() const {
    char text[120];
    // 999 marks a room without a band, so it differs from one with the band at 0 dB. Levels go in
    // with one decimal: settings that round alike would share a render.
    std::snprintf(text, sizeof text, "|%d %.1f %.1f %.1f", static_cast<int>(Noise), NoiseDb,
                  BandDb.value_or(999), BandDelayMs);
    return Name + "|" + Effects + text;
}

const std::vector<TValidationRoom>& ValidationRooms() {
    // Built once, in a fixed order with the untouched room first. A BandDb of 0.0 is a band as
    // loud as the horn, while nullopt is no band.
    static const std::vector<TValidationRoom> rooms = [] {
        const std::string large = "reverb 75 30 100 100 25 -2";
        std::vector<TValidationRoom> list = {
            {"dry", rmClean, "", ncNone, 0, std::nullopt, 0},
            {"mic", rmClean, MicrophoneEffects(0x41C1u), ncNone, 0, std::nullopt, 0},
            {"small reverb", rmReverb, "reverb 25 60 35 100 4 0", ncNone, 0, std::nullopt, 0},
            {"large reverb", rmReverb, large, ncNone, 0, std::nullopt, 0},
            {"white 15 dB", rmNoise, "", ncWhite, 15, std::nullopt, 0},
            {"pink 20 dB", rmNoise, "", ncPink, 20, std::nullopt, 0},
            {"brown 15 dB", rmNoise, "", ncBrown, 15, std::nullopt, 0},
            {"band 0 dB", rmBacking, "", ncNone, 0, 0.0, 6},
            {"band -6 dB", rmBacking, "", ncNone, 0, -6.0, 9},
            {"band -12 dB", rmBacking, "", ncNone, 0, -12.0, 12},
            {"all", rmAll, MicrophoneEffects(0x41C2u) + " " + large, ncPink, 20, -6.0, 10}};
        return list;
    }();
    return rooms;
}

std::string RenderValidationAnswer(const TRenderTools& tools, const TTestRiff& riff,
                                   const TPerformance& performance, const TValidationSound& sound,
                                   const TValidationRoom& room) {
    const std::string dry = DryRender(tools, riff, performance, sound);
    // A room that adds nothing gives the dry file itself, and a failed dry render is passed on as
    // an empty path.
    if (dry.empty() || (room.Effects.empty() && room.Noise == ncNone && !room.BandDb)) return dry;
    const std::string bandFont = ValidationSoundFont();
    if (room.BandDb && (riff.BackingMidi.empty() || bandFont.empty())) return "";
    const std::string band = room.BandDb ? CacheKey(riff.BackingMidi, bandFont) : "";
    // The last four characters, .wav, give way to a key made from the room. The band's MIDI and
    // soundfont go into it too, so a changed backing makes a new file.
    const std::string path =
        dry.substr(0, dry.size() - 4) + "-v" + CacheKey({}, room.Key() + band) + ".wav";
    if (fs::exists(path)) return path;

    std::vector<float> samples = ReadWavFile(dry).Samples;
    const double from = riff.Pass.Expected.front().OnMs;
    // Horn and band are both measured from the first expected note to the pass's end, so silence
    // around the riff does not count.
    double power = PowerOver(samples, from, riff.Pass.EndMs);
    if (room.BandDb) {
        const std::string bandWav = SynthesizeMidi(tools, riff.BackingMidi, bandFont);
        if (bandWav.empty()) return "";
        const std::vector<float> backing = ReadWavFile(bandWav).Samples;
        const double bandPower = PowerOver(backing, from, riff.Pass.EndMs);
        // Matches the band to the horn's power and then applies BandDb: with powers 0.01 and 0.04
        // and -6 dB the gain is 0.501 * 0.5 = 0.25.
        const double gain =
            bandPower > 0 ? std::pow(10, *room.BandDb / 20) * std::sqrt(power / bandPower) : 0.0;
        const std::size_t delay = Sample(room.BandDelayMs / 1000);
        samples.resize(std::max(samples.size(), backing.size() + delay), 0.0f);
        for (std::size_t i = 0; i < backing.size(); ++i)
            samples[i + delay] += static_cast<float>(gain * backing[i]);
    }
    // Head-room for the 16-bit stage; the horn's power scales with it.
    const float peak = Peak(samples);
    if (peak > 0.7f) {
        // Power goes with the square of the amplitude: a peak of 1.4 halves the samples and
        // quarters the power. It is the horn's power that is carried on, not the mix's.
        power *= (0.7 / peak) * (0.7 / peak);
        Normalize(samples, 0.7f);
    }
    const std::string staged = path + ".part.wav";
    if (!room.Effects.empty()) {
        // sox writes floats, so that a resonance or the reverb's tail cannot clip.
        if (!SaveWav(samples, staged)) return "";
        const std::string wet = path + ".wet.wav";
        // The effects stay unquoted, because the shell has to split them into sox's arguments.
        if (!RunTool(ShellQuoted(tools.Sox) + " -q " + ShellQuoted(staged) +
                     " -e floating-point -b 32 " + ShellQuoted(wet) + " " + room.Effects +
                     " > /dev/null 2>&1"))
            return "";
        // From here on the samples are the wet ones, while power still refers to the horn before
        // the effects.
        samples = ReadWavFile(wet).Samples;
        fs::remove(wet);
    }
    if (room.Noise != ncNone) {
        const std::vector<float> noise = ColouredNoise(
            room.Noise, samples.size(), 0x5B1u + static_cast<std::uint32_t>(samples.size()));
        // At 20 dB and a horn power of 0.01 the gain is sqrt(0.01 / 100) = 0.01.
        const double gain = std::sqrt(power / std::pow(10, room.NoiseDb / 10));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] += static_cast<float>(gain * noise[i]);
    }
    if (Peak(samples) > 0.95f) Normalize(samples, 0.95f);
    if (!SaveWav(samples, staged)) return "";
    fs::rename(staged, path);
    return path;
}

}  // namespace kelvoro::test
