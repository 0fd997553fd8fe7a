#pragma once
// The player's practice choices, remembered in the per-user settings store below
// "Software\Fernwick\Kelvoro\Practice". Values out of range read back as the nearest allowed one.
// Thread-safe as the settings store is.

#include "practice/practice_order.h"
#include "practice/tempo_ladder.h"

namespace kelvoro {

inline constexpr const char* kPracticeSettingsKey = "Software\\Fernwick\\Kelvoro\\Practice";

struct TPracticeSettings {
    int TempoPercent = kTempoDefaultPercent;  // "Tempo"
    bool CountIn = false;                     // "CountIn"
    bool Click = false;                       // "Click"
    TPracticeOrder Order = poRandom;          // "Order": 0 Random, 1 Weak riffs first
    bool Ladder = false;                      // "Ladder"
    TTempoLadder LadderRange;                 // "LadderStart", "LadderTop"

    bool operator==(const TPracticeSettings&) const = default;
};

TPracticeSettings ReadPracticeSettings();
// False when the store could not be written. With before, only the values that differ from it.
bool WritePracticeSettings(const TPracticeSettings& settings,
                           const TPracticeSettings* before = nullptr);

}  // namespace kelvoro
