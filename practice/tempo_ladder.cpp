/*
 * Keeps tempos on the grid of allowed steps and moves a riff's rung; LadderTempo and NextRung snap
 * the ladder first, so callers may pass one out of range.
 */
#include "practice/tempo_ladder.h"

#include <algorithm>

namespace kelvoro {

int SnapTempoPercent(int percent) {
    const int clamped = std::clamp(percent, kTempoMinPercent, kTempoMaxPercent);
    // Adding half a step, 2, rounds to the nearest: 72 gives 74 / 5 * 5 = 70, 73 gives 75.
    return (clamped + kTempoStepPercent / 2) / kTempoStepPercent * kTempoStepPercent;
}

TTempoLadder SnapLadder(TTempoLadder ladder) {
    ladder.TopPercent = SnapTempoPercent(ladder.TopPercent);
    ladder.StartPercent = std::min(SnapTempoPercent(ladder.StartPercent), ladder.TopPercent);
    return ladder;
}

int LadderTempo(int rung, const TTempoLadder& ladder) {
    const TTempoLadder snapped = SnapLadder(ladder);
    if (rung <= 0) return snapped.StartPercent;
    return std::min(SnapTempoPercent(rung), snapped.TopPercent);
}

int NextRung(int playedPercent, bool clean, const TTempoLadder& ladder) {
    const TTempoLadder snapped = SnapLadder(ladder);
    // With the top at 100, a miss at 120 counts from 100 and gives 95.
    const int played = std::min(SnapTempoPercent(playedPercent), snapped.TopPercent);
    if (clean) return std::min(played + kTempoStepPercent, snapped.TopPercent);
    return std::max(played - kTempoStepPercent, kTempoMinPercent);
}

}  // namespace kelvoro
