/*
 * Builds the picture from three lists of the analysis: expected notes become bars, voiced pitch
 * frames become curves, heard notes become onsets. Bars are in written pitch already, and the
 * frames are shifted by the transposition to lie on the same scale. Bars and curves widen one
 * shared pitch range, which gets its margin last.
 */
#include "listen/pitch_picture.h"

#include <algorithm>
#include <cmath>

namespace kelvoro {
namespace {

constexpr int kMarginNotes = 2;
constexpr double kMarginMs = 250;
// A curve breaks where no pitch was heard for longer than this.
constexpr double kBreakMs = 30;

}  // namespace

TPitchPicture MakePitchPicture(const TAnswerAnalysis& analysis) {
    TPitchPicture picture;
    const TPassNotes& pass = analysis.Pass();
    const auto& verdicts = analysis.Verdicts();
    // Crossed on purpose: low stays above high until a bar or a voiced frame sets the range.
    int low = 127;
    int high = 0;
    for (std::size_t i = 0; i < pass.Expected.size(); ++i) {
        const TExpectedNote& note = pass.Expected[i];
        // A note with no verdict yet stays unjudged, its vdMissed a mere default.
        TPictureBar bar{note.Written, note.OnMs, note.OffMs, vdMissed, i < verdicts.size()};
        if (bar.Judged) bar.Verdict = verdicts[i].Verdict;
        picture.Bars.push_back(bar);
        low = std::min(low, note.Written);
        high = std::max(high, note.Written);
    }
    const float transposition = static_cast<float>(pass.Transposition);
    double last = -1e9;
    for (const TPitchFrame& frame : analysis.Frames()) {
        if (!frame.Voiced) continue;
        // Voiced frames at 100 and 140 ms lie 40 ms apart, over the limit of 30, so a new curve
        // starts.
        if (picture.Curves.empty() || frame.TimeMs - last > kBreakMs) picture.Curves.emplace_back();
        picture.Curves.back().push_back({frame.TimeMs, frame.Pitch + transposition});
        last = frame.TimeMs;
        low = std::min(low, static_cast<int>(std::floor(frame.Pitch + transposition)));
        high = std::max(high, static_cast<int>(std::ceil(frame.Pitch + transposition)));
    }
    for (const THeardNote& note : analysis.HeardNotes()) {
        if (!note.Backing && note.EndMs - note.StartMs >= TAnswerAnalysis::kMinExtraMs / 2)
            picture.Onsets.push_back(note.StartMs);
    }
    if (low > high) {
        low = 58;  // the keyboard's written range when nothing is known
        high = 90;
    }
    picture.LowWritten = low - kMarginNotes;
    picture.HighWritten = high + kMarginNotes;
    picture.FromMs = -kMarginMs;
    picture.ToMs = pass.EndMs + kMarginMs;
    return picture;
}

}  // namespace kelvoro
