// The tempo range and ladder, a riff's stats after each pass, what counts as a clean answer, the
// riff key, local days and the remembered settings.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "base/settings_store.h"
#include "practice/practice_settings.h"
#include "practice/riff_key.h"

namespace kelvoro {
namespace {

// Checks the small rules that the practice features build on, mostly as pure functions with
// hand-worked results. SnapTempoPercent bounds a tempo, NextRung moves it after a pass,
// IsCleanAnswer judges what was heard, and NextRiffStats folds one pass after another into a
// riff's stats. The tests of time zones, settings and paths touch the process environment or the
// disk, so they set up their own zone or temporary directory and put things back at the end.
TEST(TempoRange, ValuesSnapToTheControlsStepsWithin40And150) {
    for (auto [in, out] : std::vector<std::pair<int, int>>{{-5, 40},
                                                           {39, 40},
                                                           {42, 40},
                                                           {43, 45},
                                                           {70, 70},
                                                           {97, 95},
                                                           {98, 100},
                                                           {149, 150},
                                                           {151, 150},
                                                           {1000, 150}}) {
        // Values go to the nearest multiple of 5, so 42 falls to 40 and 43 rises to 45, and
        // anything outside the range lands on its nearer end.
        EXPECT_EQ(SnapTempoPercent(in), out) << in;
    }
}

TEST(TempoLadder, ClimbsAStepPerCleanAnswerToTheTopAndStepsBackAfterAMiss) {
    const TTempoLadder ladder;  // 70 % to 100 %
    // Rung 0 means that the riff has no rung yet and starts at the ladder's lower tempo.
    EXPECT_EQ(LadderTempo(0, ladder), 70);
    std::vector<int> climb;
    int tempo = LadderTempo(0, ladder);
    for (int pass = 0; pass < 8; ++pass) climb.push_back(tempo = NextRung(tempo, true, ladder));
    EXPECT_EQ(climb, (std::vector<int>{75, 80, 85, 90, 95, 100, 100, 100}));
    EXPECT_EQ(NextRung(100, false, ladder), 95);
    EXPECT_EQ(NextRung(70, false, ladder), 65);  // below the start: a hard riff slows on
    // 40 is the lowest tempo there is, so a miss there changes nothing.
    EXPECT_EQ(NextRung(40, false, ladder), 40);
    // Below the start the way back up is also one step at a time, not a jump to 70.
    EXPECT_EQ(NextRung(45, true, ladder), 50);

    const TTempoLadder fast{90, 120};
    EXPECT_EQ(LadderTempo(0, fast), 90);
    EXPECT_EQ(NextRung(115, true, fast), 120);
    EXPECT_EQ(NextRung(120, true, fast), 120);
    EXPECT_EQ(LadderTempo(130, ladder), 100);  // a rung above a lowered top plays at the top
    // A start above the top is pulled down to the top, so a ladder can't run backwards.
    EXPECT_EQ(SnapLadder({110, 100}), (TTempoLadder{100, 100}));
    EXPECT_EQ(SnapLadder({10, 400}), (TTempoLadder{40, 150}));
}

TEST(CleanAnswer, EveryNoteRightNoneMissedAndAtMostOneInTenOffTheBeat) {
    struct Case {
        TListenCounts heard;
        bool clean;
    };
    // The counts are notes, right, wrong, early, late and missed. One early note in ten is still
    // clean; one early and one late make two in ten and are not. A single wrong or missed note is
    // enough to fail, and so is an answer with no notes.
    for (const Case& c : {Case{{10, 10, 0, 0, 0, 0, 3, 5}, true}, Case{{10, 9, 0, 1, 0, 0}, true},
                          Case{{10, 8, 0, 1, 1, 0}, false}, Case{{10, 9, 1, 0, 0, 0}, false},
                          Case{{10, 9, 0, 0, 0, 1}, false}, Case{{0, 0, 0, 0, 0, 0}, false}}) {
        EXPECT_EQ(IsCleanAnswer(c.heard), c.clean)
            << c.heard.Notes << " " << c.heard.Wrong << " " << c.heard.Early << " " << c.heard.Late
            << " " << c.heard.Missed;
    }
    TPracticePass pass;
    pass.Mark = pmGotIt;
    EXPECT_TRUE(pass.Clean());
    // The mark still says "got it", but the wrong note among the counts decides.
    pass.Heard = TListenCounts{4, 3, 1, 0, 0, 0};
    EXPECT_FALSE(pass.Clean()) << "the listener's verdict wins over a mark";
}

TEST(RiffStats, BoxesStreaksMasteryAndTheRungFollowEachPass) {
    TPracticePass pass;
    pass.TempoPercent = 100;
    TRiffStats s;
    // Feeds one pass into s and keeps the result, so each call below builds on the stats left by
    // the calls before it.
    auto step = [&](bool clean, int tempo, bool ladder, std::int64_t time) {
        pass.Mark = clean ? pmGotIt : pmMissed;
        pass.TempoPercent = tempo;
        pass.Ladder = ladder ? std::optional<TTempoLadder>(TTempoLadder{}) : std::nullopt;
        pass.TimeMs = time;
        s = NextRiffStats(s, pass);
    };
    step(true, 70, true, 1);
    EXPECT_EQ(s.Rung, 75);
    step(true, 100, false, 2);
    EXPECT_EQ(s.Rung, 75) << "a pass off the ladder leaves the rung";
    EXPECT_FALSE(s.Mastered());
    // The pass at 70 was clean but not at full tempo, so the streak began with the second pass and
    // reaches two here, at time 3. The box counts all three clean passes.
    step(true, 100, false, 3);
    EXPECT_EQ(s.MasteredTimeMs, 3);
    EXPECT_EQ(s.Box, 3);
    step(false, 100, true, 4);
    EXPECT_EQ(s.Box, 0);
    EXPECT_EQ(s.FullTempoStreak, 0);
    EXPECT_EQ(s.MasteredTimeMs, 3) << "mastery, once reached, stays";
    // The new rung comes from the tempo just played, 100 less one step, and not from the old rung
    // of 75.
    EXPECT_EQ(s.Rung, 95);
    // Ten clean passes are more than the boxes can hold, which shows that the box stops at its
    // top. With the four before them they make 14 tries, the last at time 14.
    for (int i = 0; i < 10; ++i) step(true, 110, false, 5 + i);
    EXPECT_EQ(s.Box, TRiffStats::kTopBox);
    EXPECT_EQ(s.Tries, 14);
    EXPECT_EQ(s.RecentCount, TRiffStats::kRecentSize);
    // The last ten passes were clean, so the full window of recent passes is clean, and its size
    // is 8.
    EXPECT_EQ(s.RecentClean(), 8);
    EXPECT_EQ(s.BestCleanTempo, 110);
    EXPECT_EQ(s.LastTimeMs, 14);

    TRiffStats slow;
    pass.Ladder.reset();
    pass.Mark = pmGotIt;
    pass.TempoPercent = 95;
    // The inner call's result is the starting point of the outer one, which makes two clean passes
    // in a row.
    slow = NextRiffStats(NextRiffStats(slow, pass), pass);
    EXPECT_FALSE(slow.Mastered()) << "clean twice, but not at full tempo";
}

TEST(RiffKey, IsTheSha256OfTheBytes) {
    auto text = [](const std::string& s) {
        return RiffHashText(RiffHash(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This text has 56 bytes. SHA-256 adds a marker byte and an 8-byte length, which makes 65 and
    // no longer fits one 64-byte block, so the padding spills into a second.
    EXPECT_EQ(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes fill exactly 15625 blocks, so the padding needs a block to itself.
    EXPECT_EQ(text(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(RiffKey, ACollectionIsKnownByItsCanonicalPath) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kelvoro-key-" + std::to_string(getpid()));
    fs::create_directories(dir / "sub");
    const fs::path file = dir / "sub" / "a.kvr";
    // The file has to exist, or the link would have no target to resolve to.
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::create_symlink(file, dir / "link.kvr");
    const std::string identity = CollectionIdentity(file.string());
    EXPECT_EQ(CollectionIdentity((dir / "link.kvr").string()), identity);
    EXPECT_EQ(CollectionIdentity((dir / "sub" / ".." / "sub" / "a.kvr").string()), identity);
    // Neither "gone" nor "b.kvr" exists; a collection that can't be found still gets a tidy path
    // as its identity instead of an error.
    EXPECT_EQ(CollectionIdentity((dir / "gone" / ".." / "b.kvr").string()),
              (dir / "b.kvr").string());
    fs::remove_all(dir);
}

// The process's time zone for one test.
struct TimeZone {
    // Saves the old zone before replacing it, so that the destructor can restore it.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Runs however the test ends, also when a failed ASSERT returns early.
    ~TimeZone() {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved;
};

TEST(LocalDays, CountFromTheLocalMidnight) {
    TimeZone zone("EST5");  // five hours behind UTC all year
    const std::int64_t hour = 3'600'000;
    // Times before the first local midnight must round down to day -1; division toward zero would
    // put them into day 0.
    EXPECT_EQ(LocalDay(0), -1);        // 1969-12-31 19:00 there
    EXPECT_EQ(LocalDay(5 * hour), 0);  // local midnight
    // Local midnight is at 5:00 UTC, so day 0 runs up to the last millisecond before hour 5 + 24 =
    // 29.
    EXPECT_EQ(LocalDay(29 * hour - 1), 0);
    EXPECT_EQ(LocalDay(29 * hour), 1);
}

TEST(PracticeSettings, AreRememberedAndReadBackWithinRange) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kelvoro-set-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::optional<std::string> saved;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved = old;
    // Must come before the first read or write, so that the test works in its own directory and
    // leaves the user's settings alone.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    EXPECT_EQ(ReadPracticeSettings(), TPracticeSettings{});
    TPracticeSettings chosen;
    chosen.TempoPercent = 85;
    chosen.CountIn = true;
    chosen.Click = true;
    chosen.Order = poWeakFirst;
    chosen.Ladder = true;
    chosen.LadderRange = {60, 120};
    ASSERT_TRUE(WritePracticeSettings(chosen));
    EXPECT_EQ(ReadPracticeSettings(), chosen);
    // These writes go around WritePracticeSettings to store values out of range. Reading them has
    // to cope: a tempo of 333 is cut to 150, and an unknown order falls back to random.
    RegWriteInteger(rrCurrentUser, kPracticeSettingsKey, "Tempo", 333);
    RegWriteInteger(rrCurrentUser, kPracticeSettingsKey, "Order", 7);
    EXPECT_EQ(ReadPracticeSettings().TempoPercent, 150);
    EXPECT_EQ(ReadPracticeSettings().Order, poRandom);

    if (saved)
        setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvoro
