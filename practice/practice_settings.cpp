/*
 * Loads and saves the practice choices as integers under one settings key. Reading brings each
 * value into a usable form before it is returned, while writing stores the values as given and can
 * skip those equal to an earlier set.
 */
#include "practice/practice_settings.h"

#include <array>
#include <utility>

#include "base/settings_store.h"

namespace kelvoro {
namespace {

int Read(const char* name, int fallback) {
    return RegReadInteger(rrCurrentUser, kPracticeSettingsKey, name, fallback);
}

// The values under their names in the settings.
std::array<std::pair<const char*, int>, 7> Stored(const TPracticeSettings& s) {
    return {{{"Tempo", s.TempoPercent},
             {"CountIn", s.CountIn ? 1 : 0},
             {"Click", s.Click ? 1 : 0},
             {"Order", s.Order},
             {"Ladder", s.Ladder ? 1 : 0},
             {"LadderStart", s.LadderRange.StartPercent},
             {"LadderTop", s.LadderRange.TopPercent}}};
}

}  // namespace

TPracticeSettings ReadPracticeSettings() {
    TPracticeSettings s;
    s.TempoPercent = SnapTempoPercent(Read("Tempo", s.TempoPercent));
    s.CountIn = Read("CountIn", 0) != 0;
    s.Click = Read("Click", 0) != 0;
    // Any stored number other than that of weak-first reads as random, so a stray value can't
    // become an invalid enumerator.
    s.Order = Read("Order", poRandom) == poWeakFirst ? poWeakFirst : poRandom;
    s.Ladder = Read("Ladder", 0) != 0;
    // Both ends are snapped together, as one range.
    s.LadderRange = SnapLadder({Read("LadderStart", s.LadderRange.StartPercent),
                                Read("LadderTop", s.LadderRange.TopPercent)});
    return s;
}

bool WritePracticeSettings(const TPracticeSettings& s, const TPracticeSettings* before) {
    const auto values = Stored(s);
    // Both arrays come from Stored, so the same index means the same setting. With no earlier set,
    // all seven values are written.
    const auto were = before != nullptr ? Stored(*before) : values;
    bool ok = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each value written replaces the settings file durably: only those that changed.
        if (before != nullptr && values[i].second == were[i].second) continue;
        // The write stands left of the && so that one failure does not keep the remaining values
        // from being written.
        ok = RegWriteInteger(rrCurrentUser, kPracticeSettingsKey, values[i].first,
                             values[i].second) &&
             ok;
    }
    return ok;
}

}  // namespace kelvoro
