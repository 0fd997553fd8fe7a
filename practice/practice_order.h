#pragma once
// Which riff comes next. "Random" is the game's uniform draw over the list. "Weak riffs first"
// follows the Leitner boxes of spaced repetition: a riff climbs a box with each clean answer and
// falls back to the first with a miss, and the higher its box the longer it may rest. Rather than
// a strict schedule (a player practises for an hour on twenty riffs, not once a day), the box and
// the time since the riff was last played give a weight, and the draw picks in proportion:
//
//   never tried                    6
//   missed the last time           8
//   box b (b clean answers in a row, 1..5)
//                                  8 / 2^b, raised in proportion to how long the riff has rested
//                                  beyond its interval (1, 2, 4, 8, 16 days for boxes 1..5),
//                                  up to the 8 of a missed riff
//
// Every riff keeps a weight of at least 1/4, so none starves; the riff just played is left out
// unless it is the only one. Qt-free. Not thread-safe: the draw and its table live on the window
// thread.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "practice/practice_pass.h"

namespace kelvoro {

enum TPracticeOrder { poRandom = 0, poWeakFirst = 1 };

// The order's name as the choice shows it, untranslated (pass it through _() to show it).
const char* PracticeOrderName(TPracticeOrder order);

// The riffs of one collection on one saxophone as the practice history knows them, by record ID:
// the content key each was last played with and its stats.
class TRiffStatsTable {
  public:
    struct TEntry {
        TRiffHash Hash{};
        TRiffStats Stats;
    };

    TRiffStatsTable() = default;
    TRiffStatsTable(std::string collection, int sax)
        : collection_(std::move(collection)), sax_(sax) {}

    const std::string& Collection() const { return collection_; }
    int Sax() const { return sax_; }
    std::size_t Size() const { return entries_.size(); }

    const TEntry* Find(std::int32_t riffId) const;
    void Set(std::int32_t riffId, const TRiffHash& hash, const TRiffStats& stats);
    // A pass of this collection and saxophone moves its riff's stats on; others are ignored.
    void Apply(const TPracticePass& pass);

  private:
    std::string collection_;
    int sax_ = -1;
    std::unordered_map<std::int32_t, TEntry> entries_;
};

// The weak-first weight of a riff (stats null: never tried) at nowMs.
double WeakFirstWeight(const TRiffStats* stats, std::int64_t nowMs);

// Draws the position (0-based) in listedIds of the next riff; -1 for an empty list. previousId is
// the riff just played, if any. Takes about a millisecond for 10,000 riffs.
int DrawPosition(TPracticeOrder order, const std::vector<std::int32_t>& listedIds,
                 const TRiffStatsTable& stats, std::optional<std::int32_t> previousId,
                 std::int64_t nowMs, std::mt19937_64& random);

}  // namespace kelvoro
