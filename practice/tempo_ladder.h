#pragma once
// The player's tempo and the tempo ladder. The tempo is a percentage of the riff's own tempo,
// 40 % to 150 % in steps of 5 %. On the ladder each riff starts slow (70 % unless the player
// chooses otherwise), climbs a step after each clean answer up to the top (100 % unless chosen
// otherwise) and steps back after a miss, down to the slowest tempo there is: a hard riff is slowed
// until it comes out clean. The rung a riff stands on is the tempo its next pass plays at; the
// practice history keeps it per riff and saxophone. Qt-free; plain functions.

namespace kelvoro {

inline constexpr int kTempoMinPercent = 40;
inline constexpr int kTempoMaxPercent = 150;
inline constexpr int kTempoStepPercent = 5;
inline constexpr int kTempoDefaultPercent = 100;

// The nearest tempo the control offers (for values read from settings or typed).
int SnapTempoPercent(int percent);

struct TTempoLadder {
    int StartPercent = 70;
    int TopPercent = 100;
    bool operator==(const TTempoLadder&) const = default;
};

// A ladder within the tempo range, its start not above its top.
TTempoLadder SnapLadder(TTempoLadder ladder);

// The tempo a riff's next pass plays at on the ladder: its rung, or the start for a riff that has
// none yet (0), kept within the ladder.
int LadderTempo(int rung, const TTempoLadder& ladder);

// The rung after a pass played at playedPercent: a step up after a clean answer, never past the
// top; a step down after a miss, never below the slowest tempo.
int NextRung(int playedPercent, bool clean, const TTempoLadder& ladder);

}  // namespace kelvoro
