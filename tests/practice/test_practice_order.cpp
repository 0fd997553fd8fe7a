// The practice order: "Random" stays uniform; "Weak riffs first" brings missed and new riffs back
// more often than mastered ones, starves none and never repeats a riff at once.

#include <gtest/gtest.h>

#include <map>

#include "practice/practice_order.h"

namespace kelvoro {
namespace {

// Draws many positions from small made-up riff lists with DrawPosition and holds the tallies
// against what each order promises. The random engines have fixed seeds and the present time is a
// constant passed in as an argument, so a failure can be repeated. Other tests pin down what lies
// beneath a draw: WeakFirstWeight turns a riff's stats and the time into a weight, and
// TRiffStatsTable takes in passes through Apply and hands the stats back through Find.
constexpr std::int64_t kNow = 1'800'000'000'000;  // a fixed moment, ms since 1970
constexpr std::int64_t kHour = 3'600'000;
// The 64-bit type matters for the long rests below: 90 days is 7,776,000,000 ms, past the range of
// a 32-bit int.
constexpr std::int64_t kDay = 24 * kHour;

// Box 0 stands for a riff missed at its last pass, so LastClean is derived from the box and the
// two can't contradict each other.
TRiffStats Stats(int box, std::int64_t lastTime, int tries = 6) {
    TRiffStats s;
    s.Tries = tries;
    s.Box = box;
    s.LastTimeMs = lastTime;
    s.LastClean = box > 0;
    return s;
}

TEST(PracticeOrder, RandomIsUniformOverTheListAndMayRepeat) {
    constexpr int kRiffs = 40;
    constexpr int kDraws = 40000;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kRiffs; ++i) ids.push_back(100 + i);
    TRiffStatsTable stats("c", 1);
    stats.Set(100, {}, Stats(0, kNow));  // history plays no part in a random draw
    std::mt19937_64 random(20);
    std::vector<int> counts(kRiffs);
    int repeats = 0;
    std::optional<std::int32_t> previous;
    for (int n = 0; n < kDraws; ++n) {
        const int at = DrawPosition(poRandom, ids, stats, previous, kNow, random);
        // These two bounds end the test before the position is used as an index; DrawPosition
        // answers -1 for an empty list.
        ASSERT_GE(at, 0);
        ASSERT_LT(at, kRiffs);
        ++counts[at];
        if (previous == ids[at]) ++repeats;
        previous = ids[at];
    }
    double chiSquare = 0;
    const double expected = static_cast<double>(kDraws) / kRiffs;
    // With 1000 draws expected per riff, one drawn 1030 times adds 30 * 30 / 1000 = 0.9 to the
    // sum.
    for (int c : counts) chiSquare += (c - expected) * (c - expected) / expected;
    // 39 degrees of freedom: above 72.05 a uniform draw would be rarer than one in a thousand.
    EXPECT_LT(chiSquare, 72.05);
    // A repeat has a chance of 1 in 40, so about 1000 are expected; none at all would mean that
    // the previous riff is being held back.
    EXPECT_GT(repeats, 0);
}

TEST(PracticeOrder, WeakFirstFavoursMissedAndNewRiffsStarvesNoneAndNeverRepeatsAtOnce) {
    // Ten riffs of each kind: missed the last time, mastered and played an hour ago, never tried,
    // and clean twice but resting for a month (overdue).
    std::vector<std::int32_t> ids;
    TRiffStatsTable stats("c", 1);
    std::map<std::int32_t, std::string> kind;
    for (int i = 0; i < 10; ++i) {
        ids.push_back(i);
        stats.Set(i, {}, Stats(0, kNow - kHour));
        kind[i] = "missed";
        ids.push_back(100 + i);
        stats.Set(100 + i, {}, Stats(TRiffStats::kTopBox, kNow - kHour));
        kind[100 + i] = "mastered";
        // No Set call here: a riff is new by having no entry in the table.
        ids.push_back(200 + i);
        kind[200 + i] = "new";
        ids.push_back(300 + i);
        stats.Set(300 + i, {}, Stats(2, kNow - 30 * kDay));
        kind[300 + i] = "overdue";
    }
    std::mt19937_64 random(7);
    std::map<std::int32_t, int> drawn;
    std::map<std::string, int> byKind;
    std::optional<std::int32_t> previous;
    for (int n = 0; n < 60000; ++n) {
        const int at = DrawPosition(poWeakFirst, ids, stats, previous, kNow, random);
        // At the first draw previous is empty, and an empty optional differs from any id. The ids
        // are distinct, so equal ids would mean the same position.
        ASSERT_NE(ids[at], previous) << "the riff just played came again at draw " << n;
        previous = ids[at];
        ++drawn[ids[at]];
        ++byKind[kind[ids[at]]];
    }
    // This check has to come before the loop over drawn[id] below, because indexing a map adds a
    // zero entry for a missing id and would hide a starved riff.
    EXPECT_EQ(drawn.size(), ids.size()) << "a riff was never drawn";
    EXPECT_GE(byKind["missed"], 2 * byKind["mastered"]);
    EXPECT_GE(byKind["new"], 2 * byKind["mastered"]);
    EXPECT_GE(byKind["overdue"], 2 * byKind["mastered"]);
    // A miss weighs 8 and a new riff 6, so the expected ratio is 4 to 3, wide enough to show over
    // 60000 draws.
    EXPECT_GT(byKind["missed"], byKind["new"]);
    for (std::int32_t id : ids) EXPECT_GT(drawn[id], 20) << kind[id] << " " << id;
}

// The expected weights halve with each box from 8 for a miss: 4 in box 1, 1 in box 3, 0.25 in box
// 5. Rest beyond the interval scales them up: the figures fit intervals of 1, 4 and 16 days for
// those boxes, so eight days in box 3 give 1 * 8 / 4 = 2, and three days in box 1 would give 12
// but stop at 8. A rest shorter than the interval, or a negative one, leaves the base weight.
TEST(PracticeOrder, WeightsFollowTheBoxAndTheRestBeyondItsInterval) {
    struct Case {
        const char* what;
        std::optional<TRiffStats> stats;
        double weight;
    };
    for (const Case& c : {
             Case{"never tried", std::nullopt, 6},
             Case{"missed long ago", Stats(0, kNow - 90 * kDay), 8},
             Case{"box 1, an hour ago", Stats(1, kNow - kHour), 4},
             Case{"box 1, three days ago", Stats(1, kNow - 3 * kDay), 8},  // capped at a miss
             Case{"box 3, a day ago", Stats(3, kNow - kDay), 1},
             Case{"box 3, eight days ago", Stats(3, kNow - 8 * kDay), 2},
             Case{"box 5, an hour ago", Stats(5, kNow - kHour), 0.25},
             Case{"box 5, 64 days ago", Stats(5, kNow - 64 * kDay), 1},
             Case{"box 5, in the future (a clock set back)", Stats(5, kNow + kDay), 0.25},
         }) {
        // The weight function takes a pointer, with null for a riff that has no stats.
        EXPECT_DOUBLE_EQ(WeakFirstWeight(c.stats ? &*c.stats : nullptr, kNow), c.weight) << c.what;
    }
}

TEST(PracticeOrder, ALoneRiffIsDrawnEvenJustAfterItselfAndAnEmptyListGivesNone) {
    std::mt19937_64 random(1);
    TRiffStatsTable stats("c", 0);
    for (TPracticeOrder order : {poRandom, poWeakFirst}) {
        // Holding back the previous riff would leave nothing to draw here, so the rule against
        // repeats gives way when the list has one entry.
        EXPECT_EQ(DrawPosition(order, {42}, stats, 42, kNow, random), 0);
        EXPECT_EQ(DrawPosition(order, {}, stats, std::nullopt, kNow, random), -1);
    }
    EXPECT_STREQ(PracticeOrderName(poRandom), "Random");
    EXPECT_STREQ(PracticeOrderName(poWeakFirst), "Weak riffs first");
}

TEST(PracticeOrder, TheTableFollowsPassesOfItsCollectionAndSaxAndRestartsAnEditedRiff) {
    TRiffStatsTable stats("/c.kvr", 1);
    TPracticePass pass;
    pass.Collection = "/c.kvr";
    pass.RiffId = 5;
    pass.Hash[0] = 1;
    pass.Sax = 1;
    pass.Mark = pmGotIt;
    pass.TimeMs = kNow;
    stats.Apply(pass);
    stats.Apply(pass);
    ASSERT_NE(stats.Find(5), nullptr);
    EXPECT_EQ(stats.Find(5)->Stats.Box, 2);

    TPracticePass elsewhere = pass;
    elsewhere.Sax = 2;
    stats.Apply(elsewhere);
    // Starting again from pass puts the sax back to 1, so the collection alone can be the reason
    // this pass is ignored.
    elsewhere = pass;
    elsewhere.Collection = "/d.kvr";
    stats.Apply(elsewhere);
    EXPECT_EQ(stats.Find(5)->Stats.Tries, 2);

    TPracticePass edited = pass;
    edited.Hash[0] = 2;
    edited.Mark = pmMissed;
    stats.Apply(edited);
    // The changed hash marks different riff content under the same id, so counting starts over:
    // Tries is 1, where a continued history would give 3.
    EXPECT_EQ(stats.Find(5)->Hash, edited.Hash);
    EXPECT_EQ(stats.Find(5)->Stats.Tries, 1);
}

}  // namespace
}  // namespace kelvoro
