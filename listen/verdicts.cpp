/*
 * Turns the verdicts of a pass into counts, averages and one translated line. Summarize tallies
 * the verdicts and sets the means only when a note was played; SummaryText takes an absent mean as
 * nothing heard. The name functions return untranslated words, so a caller that shows them
 * translates them itself.
 */
#include "listen/verdicts.h"

#include <cmath>

#include "base/i18n.h"

namespace kelvoro {

const char* VerdictName(TVerdict verdict) {
    switch (verdict) {
        case vdRight:
            return N_("right");
        case vdWrong:
            return N_("wrong");
        case vdEarly:
            return N_("early");
        case vdLate:
            return N_("late");
        case vdMissed:
            break;
    }
    // Outside the switch, so that a value beyond the enumeration also gets a name and the function
    // has a result on every path.
    return N_("missed");
}

TTolerance ToleranceOf(TStrictness strictness) {
    return strictness == stStrict ? TTolerance{80, 30} : TTolerance{150, 50};
}

const char* StrictnessName(TStrictness strictness) {
    return strictness == stStrict ? "Strict" : "Easy";
}

TAnswerSummary Summarize(const std::vector<TNoteVerdict>& verdicts, std::size_t extras) {
    TAnswerSummary summary;
    summary.Notes = static_cast<int>(verdicts.size());
    summary.Extra = static_cast<int>(extras);
    double onsets = 0;
    double cents = 0;
    int played = 0;
    for (const TNoteVerdict& verdict : verdicts) {
        switch (verdict.Verdict) {
            case vdRight:
                ++summary.Right;
                break;
            case vdWrong:
                ++summary.Wrong;
                break;
            case vdEarly:
                ++summary.Early;
                break;
            case vdLate:
                ++summary.Late;
                break;
            case vdMissed:
                ++summary.Missed;
                // Skips the sums below: a missed note's zeros would pull the means towards zero.
                // Onsets of 20 and 50 ms plus one missed note average 35, not 23. Wrong, early and
                // late notes do count.
                continue;
        }
        onsets += verdict.OnsetMs;
        cents += verdict.Cents;
        ++played;
    }
    if (played > 0) {
        summary.MeanOnsetMs = onsets / played;
        summary.MeanCents = cents / played;
    }
    return summary;
}

std::string SummaryText(const TAnswerSummary& summary) {
    const std::string notes = FormatText(_("%d of %d notes"), summary.Right, summary.Notes);
    if (!summary.MeanOnsetMs || !summary.MeanCents) {
        return FormatText(_("%s - nothing heard"), notes.c_str());
    }
    // Rounded before the wording is chosen, so a mean of 0.4 ms reads as on the beat and not as 0
    // ms late.
    const long onset = std::lround(*summary.MeanOnsetMs);
    const long cents = std::lround(*summary.MeanCents);
    const std::string timing =
        onset > 0   ? FormatText(_("timing %+ld ms late on average"), onset)
        : onset < 0 ? FormatText(_("timing %+ld ms early on average"), onset)
                    : std::string(_("timing on the beat on average"));
    const std::string intonation =
        cents == 1    ? std::string(_("intonation 1 cent sharp"))
        : cents == -1 ? std::string(_("intonation 1 cent flat"))
        : cents > 0   ? FormatText(_("intonation %ld cents sharp"), cents)
        : cents < 0   ? FormatText(_("intonation %ld cents flat"), -cents)
                      : std::string(_("intonation in tune"));
    return FormatText(_("%s - %s - %s"), notes.c_str(), timing.c_str(), intonation.c_str());
}

}  // namespace kelvoro
