#pragma once
// What the pitch picture of an answer shows, apart from any drawing: the expected notes as bars
// in written pitch with their verdicts, the player's pitch as curves (broken where nothing was
// heard), and the onsets; plus the range to draw. A window paints it; tests read it. Qt-free.

#include <vector>

#include "listen/answer_analysis.h"

namespace kelvoro {

struct TPictureBar {
    int Written = 0;
    double OnMs = 0;
    double OffMs = 0;
    TVerdict Verdict = vdMissed;
    bool Judged = false;
};

struct TPicturePoint {
    double TimeMs = 0;
    float Written = 0;  // fractional written note
};

struct TPitchPicture {
    std::vector<TPictureBar> Bars;
    std::vector<std::vector<TPicturePoint>> Curves;
    std::vector<double> Onsets;  // attacks of the notes heard
    int LowWritten = 0;          // the range to draw, a little wider than what it holds
    int HighWritten = 0;
    double FromMs = 0;
    double ToMs = 0;
};

TPitchPicture MakePitchPicture(const TAnswerAnalysis& analysis);

}  // namespace kelvoro
