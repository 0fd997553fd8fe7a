#pragma once
// What the listening says about an answer: one verdict per expected note, the notes heard that
// answer none, and the summary of a pass. Qt-free value types; the texts are translated here so
// that the window and the command-line scorer say the same thing.

#include <optional>
#include <string>
#include <vector>

#include "listen/pass_notes.h"

namespace kelvoro {

enum TVerdict { vdRight, vdWrong, vdEarly, vdLate, vdMissed };

// "right", "wrong", "early", "late", "missed": the untranslated names of the scorer's output,
// marked for the catalogue, so that _() of one is the text shown.
const char* VerdictName(TVerdict verdict);

enum TStrictness { stEasy, stStrict };

struct TTolerance {
    double OnsetMs = 150;  // the onset window, either side of the expected note-on
    double Cents = 50;     // how far from the semitone a note still counts as that note
};

TTolerance ToleranceOf(TStrictness strictness);
// "Easy", "Strict": as the strictness choice shows them and the settings remember them.
const char* StrictnessName(TStrictness strictness);

struct TNoteVerdict {
    int Index = 0;  // into the pass's expected notes
    TExpectedNote Expected;
    TVerdict Verdict = vdMissed;
    // The rest is set for a note that was played, not for a missed one.
    int Played = -1;      // sounding MIDI note heard
    double Cents = 0;     // the steady part against Played's equal-tempered pitch (A = 440 Hz)
    double OnsetMs = 0;   // audible start minus the expected note-on
    double HeardEndMs = 0;
    bool WasPlayed() const { return Verdict != vdMissed; }
};

struct TExtraNote {
    int Played = 0;
    double TimeMs = 0;  // riff time of its start
    double DurationMs = 0;
};

struct TAnswerSummary {
    int Notes = 0;
    int Right = 0;
    int Wrong = 0;
    int Early = 0;
    int Late = 0;
    int Missed = 0;
    int Extra = 0;
    std::optional<double> MeanOnsetMs;  // over the notes played; none when nothing was
    std::optional<double> MeanCents;
};

TAnswerSummary Summarize(const std::vector<TNoteVerdict>& verdicts, std::size_t extras);

// One line, translated: "7 of 8 notes - timing +35 ms late on average - intonation 12 cents sharp".
std::string SummaryText(const TAnswerSummary& summary);

}  // namespace kelvoro
