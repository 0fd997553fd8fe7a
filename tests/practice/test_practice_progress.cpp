// The progress queries over a small known history (in UTC, so that days are plain): passes and
// clean answers per day and week, riffs mastered, tempos reached, the weakest riffs, and the CSV.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "practice/history.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;

// Records short, hand-made histories in a temporary database and compares whole query results with
// the rows worked out by hand. The Progress fixture opens a fresh database for each test under a
// UTC time zone; a test then calls Play for each pass, Settle to wait for the writes, and only
// after that the queries. Days are counted from 1970-01-01, as in the passes' times divided by the
// length of a day. The week sums are plain functions over day rows and are tested without a
// database.
constexpr std::int64_t kDayMs = 86'400'000;
// Day 4 of 1970 was a Monday, and 20458 = 4 + 7 * 2922, so this day is a Monday too.
constexpr std::int32_t kMonday = 20458;  // 2026-01-05

TEST(Weeks, StartOnMondayAndSumTheirDays) {
    EXPECT_EQ(WeekStart(0), -3);  // 1970-01-01 was a Thursday
    EXPECT_EQ(WeekStart(4), 4);
    EXPECT_EQ(WeekStart(10), 4);
    EXPECT_EQ(WeekStart(11), 11);
    // Day -4 is a Sunday, so its week began on day -10. A remainder that rounds toward zero would
    // go wrong for days before 1970 and give -3, a day after the one asked for.
    EXPECT_EQ(WeekStart(-4), -10);
    EXPECT_EQ(WeekStart(kMonday + 6), kMonday);
    // The first two rows are the Monday and Sunday of one week and merge into 4 + 2 passes with 1
    // + 2 clean; the next Monday opens a new row.
    EXPECT_EQ(PassesPerWeek({{kMonday, 4, 1}, {kMonday + 6, 2, 2}, {kMonday + 7, 5, 5}}),
              (std::vector<TWeekPasses>{{kMonday, 6, 3}, {kMonday + 7, 5, 5}}));
    EXPECT_DOUBLE_EQ((TWeekPasses{kMonday, 8, 2}.CleanShare()), 0.25);
}

// Holds one test's database and the process's former time zone. GoogleTest builds a new fixture
// object for each test, so clock and history start afresh.
class Progress : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("TZ")) savedZone = old;
        setenv("TZ", "UTC0", 1);
        // The C library keeps its own copy of the zone, which tzset refreshes after the variable
        // has changed.
        tzset();
        // The process id and the test's name keep tests that run side by side out of each other's
        // directories; remove_all then clears what a past run with the same id may have left.
        dir = fs::temp_directory_path() /
              ("kelvoro-progress-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        ASSERT_TRUE(history.Open((dir / "practice.sqlite3").string())) << history.Problem();
    }
    void TearDown() override {
        // The database is closed before its directory is deleted.
        history.Close();
        fs::remove_all(dir);
        // A variable that was unset must become unset again, since an empty TZ is not the same as
        // none.
        if (savedZone)
            setenv("TZ", savedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Records one pass on the given day, shortly after 10:00 UTC. The id also fills the first hash
    // byte, so riffs with different small ids get different hashes.
    void Play(std::int32_t id, bool clean, std::int32_t day, int tempo = 100, int sax = 1,
              const std::string& collection = "/a.kvr", bool ladder = false) {
        TPracticePass pass;
        pass.Collection = collection;
        pass.RiffId = id;
        pass.Hash[0] = static_cast<std::uint8_t>(id);
        pass.RiffName = "Riff " + std::to_string(id);
        pass.Sax = sax;
        pass.TempoPercent = tempo;
        pass.Mark = clean ? pmGotIt : pmMissed;
        if (ladder) pass.Ladder = TTempoLadder{};
        // The growing clock gives passes on one day distinct times in the order of the calls,
        // which streaks and the ladder depend on. The sum is done in 64 bits because kDayMs has
        // that type.
        pass.TimeMs = day * kDayMs + 10 * 3'600'000 + (++clock);
        ASSERT_NE(history.Record(pass), 0u);
    }
    // Must run between the last Play and the first query, so that the queries see every pass
    // recorded before it.
    void Settle() { ASSERT_TRUE(history.Flush(std::chrono::seconds(10))); }

    std::optional<std::string> savedZone;
    fs::path dir;
    TPracticeHistory history;
    std::int64_t clock = 0;
};

TEST_F(Progress, PassesAndCleanAnswersPerDayOnOneSaxOrAll) {
    Play(1, true, kMonday);
    Play(1, false, kMonday);
    Play(2, true, kMonday, 100, 2);
    Play(1, true, kMonday + 2);
    Play(1, true, kMonday + 9);
    Settle();
    // Both ends of the range count, days without passes get no row, and leaving out the sax adds
    // up all of them: Monday has two passes on sax 1 and one on sax 2.
    EXPECT_EQ(history.PassesPerDay(kMonday, kMonday + 9),
              (std::vector<TDayPasses>{{kMonday, 3, 2}, {kMonday + 2, 1, 1}, {kMonday + 9, 1, 1}}));
    EXPECT_EQ(history.PassesPerDay(kMonday, kMonday + 6, 1),
              (std::vector<TDayPasses>{{kMonday, 2, 1}, {kMonday + 2, 1, 1}}));
    EXPECT_EQ(PassesPerWeek(history.PassesPerDay(kMonday, kMonday + 13)),
              (std::vector<TWeekPasses>{{kMonday, 4, 3}, {kMonday + 7, 1, 1}}));
}

TEST_F(Progress, ARiffIsMasteredWhenCleanAtFullTempoTwiceInARow) {
    Play(1, true, kMonday);
    Play(1, true, kMonday + 1);  // mastered on the alto, day 1
    Play(2, true, kMonday, 95);
    Play(2, true, kMonday, 95);  // not at full tempo
    Play(3, true, kMonday);
    Play(3, false, kMonday);
    // The miss sets the streak back to zero, so this clean pass is the first of a new streak.
    Play(3, true, kMonday);  // never twice in a row
    Play(4, true, kMonday + 3, 100, 3);
    Play(4, true, kMonday + 3, 110, 3);  // mastered on the baritone, day 3
    Settle();
    EXPECT_EQ(history.MasteredPerSax(), (std::vector<TSaxMastered>{{1, 1}, {3, 1}}));
    // Each row holds the sax, the day of the second clean pass and the number of riffs mastered
    // then. A tempo above 100 counts as full tempo, as riff 4 shows.
    EXPECT_EQ(history.MasteredPerDay(kMonday, kMonday + 6),
              (std::vector<TMasteredDay>{{1, kMonday + 1, 1}, {3, kMonday + 3, 1}}));
    // Mastery is counted on the day it was reached and isn't carried into later ranges.
    EXPECT_TRUE(history.MasteredPerDay(kMonday + 4, kMonday + 6).empty());
}

TEST_F(Progress, TheTempoEachRiffReachedAndTheWeakestRiffsOfACollection) {
    Play(1, true, kMonday, 70, 1, "/a.kvr", true);
    Play(1, true, kMonday, 75, 1, "/a.kvr", true);  // rung 80
    Play(2, false, kMonday, 100);
    Play(2, false, kMonday, 100);  // two misses of two
    Play(3, true, kMonday, 100);
    Play(3, false, kMonday, 100);  // one of two
    Play(4, false, kMonday, 100);
    Play(4, true, kMonday, 100);
    Play(4, true, kMonday, 100);
    Play(4, false, kMonday, 100);               // two of four, but more misses than riff 3
    Play(5, false, kMonday, 100, 1, "/b.kvr");  // weak, but in another collection
    Settle();

    const auto tempos = history.TemposReached(1);
    ASSERT_EQ(tempos.size(), 5u);
    EXPECT_EQ(tempos[0].Name, "Riff 1");
    // Clean at 70 leads to rung 75, clean at 75 to rung 80. The best clean tempo stays 75, because
    // 80 has not been played yet.
    EXPECT_EQ(tempos[0].Rung, 80);
    EXPECT_EQ(tempos[0].BestCleanTempo, 75);
    // Riff 2 was played off the ladder, so it has no rung, shown as 0.
    EXPECT_EQ(tempos[1].Rung, 0);
    EXPECT_EQ(tempos[2].BestCleanTempo, 100);

    auto names = [](const std::vector<TWeakRiff>& weak) {
        std::vector<std::string> out;
        for (const TWeakRiff& w : weak) out.push_back(w.Name + "#" + std::to_string(w.RiffId));
        return out;
    };
    // Riff 2 missed 2 of 2 and leads; riffs 4 and 3 both missed half, and the larger number of
    // misses goes first. Riff 1 has no miss and is left out.
    EXPECT_EQ(names(history.WeakestRiffs(1, "/a.kvr")),
              (std::vector<std::string>{"Riff 2#2", "Riff 4#4", "Riff 3#3"}));
    // This call spans both collections and keeps two rows. Riff 5 missed its one pass, the same
    // share as riff 2 but with fewer misses, and the id is -1 in these rows.
    EXPECT_EQ(names(history.WeakestRiffs(1, "", 2)),
              (std::vector<std::string>{"Riff 2#-1", "Riff 5#-1"}));
    EXPECT_TRUE(history.WeakestRiffs(2, "/a.kvr").empty());
}

TEST_F(Progress, TheCsvHoldsEveryPassOldestFirstWithTextsKeptAsText) {
    TPracticePass pass;
    pass.Collection = "/home/ann/Swing, vol. 1.kvr";
    pass.RiffId = 3;
    pass.RiffName = "=HYPERLINK(\"x\")";
    pass.Sax = 2;
    pass.TempoPercent = 85;
    pass.Heard = TListenCounts{10, 9, 0, 1, 0, 0, -12.25, 8};
    pass.TimeMs = kMonday * kDayMs + 3'600'000;
    ASSERT_NE(history.Record(pass), 0u);
    // Recorded second but played a day earlier, so its row must come first: the export sorts by
    // time, not by order of recording.
    Play(1, true, kMonday - 1);
    Settle();
    const fs::path csv = dir / "export.csv";
    std::string error;
    ASSERT_TRUE(history.ExportCsv(csv.string(), error)) << error;
    std::ifstream in(csv);
    std::stringstream text;
    text << in.rdbuf();
    // A hash prints as two hex digits per byte, 64 in all; Play put the id 1 into the first byte.
    const std::string hash1 = "01" + std::string(62, '0');
    const std::string hash0 = std::string(64, '0');
    // Fields with a comma or a quote are quoted and their inner quotes doubled, and the apostrophe
    // before "=" keeps a spreadsheet from running the name as a formula. The pass without
    // listening counts leaves its last eight fields empty. -12.25 lies halfway between two
    // one-decimal values and is expected to round to the even digit, -12.2.
    EXPECT_EQ(
        text.str(),
        "time,collection,riff_id,riff,riff_hash,saxophone,tempo_percent,outcome,clean,notes,"
        "right,wrong,early,late,missed,mean_onset_ms,mean_cents\r\n"
        "2026-01-04 10:00:00,/a.kvr,1,Riff 1," +
            hash1 +
            ",Alto,100,got it,1,,,,,,,,\r\n"
            "2026-01-05 01:00:00,\"/home/ann/Swing, vol. 1.kvr\",3,\"'=HYPERLINK(\"\"x\"\")\"," +
            hash0 + ",Tenor,85,heard,1,10,9,0,1,0,0,-12.2,8.0\r\n");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        files += entry.path().extension() == ".csv";
    EXPECT_EQ(files, 1u) << "a temporary file was left beside the export";
    // The export doesn't create a missing directory; it returns false and fills in the error text.
    EXPECT_FALSE(history.ExportCsv((dir / "missing" / "x.csv").string(), error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kelvoro
