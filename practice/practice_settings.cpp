#include "practice/practice_settings.h"

#include "base/settings_store.h"

namespace kelvoro {
namespace {

int Read(const char* name, int fallback) {
    return RegReadInteger(rrCurrentUser, kPracticeSettingsKey, name, fallback);
}

}  // namespace

TPracticeSettings ReadPracticeSettings() {
    TPracticeSettings s;
    s.TempoPercent = SnapTempoPercent(Read("Tempo", s.TempoPercent));
    s.CountIn = Read("CountIn", 0) != 0;
    s.Click = Read("Click", 0) != 0;
    s.Order = Read("Order", poRandom) == poWeakFirst ? poWeakFirst : poRandom;
    s.Ladder = Read("Ladder", 0) != 0;
    s.LadderRange = SnapLadder({Read("LadderStart", s.LadderRange.StartPercent),
                                Read("LadderTop", s.LadderRange.TopPercent)});
    return s;
}

bool WritePracticeSettings(const TPracticeSettings& s) {
    bool ok = true;
    auto write = [&ok](const char* name, int value) {
        ok = RegWriteInteger(rrCurrentUser, kPracticeSettingsKey, name, value) && ok;
    };
    write("Tempo", s.TempoPercent);
    write("CountIn", s.CountIn ? 1 : 0);
    write("Click", s.Click ? 1 : 0);
    write("Order", s.Order);
    write("Ladder", s.Ladder ? 1 : 0);
    write("LadderStart", s.LadderRange.StartPercent);
    write("LadderTop", s.LadderRange.TopPercent);
    return ok;
}

}  // namespace kelvoro
