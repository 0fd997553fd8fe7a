/*
 * Picks the next riff, either uniformly or by weights computed from each riff's stats. The stats
 * table is looked up by record ID during a weighted draw and moved on by Apply as passes arrive;
 * the caller supplies the time and the random generator, so a draw depends on its arguments alone.
 */
#include "practice/practice_order.h"

#include <algorithm>

#include "base/i18n.h"

namespace kelvoro {
namespace {

constexpr double kNewWeight = 6;
constexpr double kMissedWeight = 8;
constexpr double kLeastWeight = 0.25;
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

}  // namespace

const char* PracticeOrderName(TPracticeOrder order) {
    return order == poWeakFirst ? N_("Weak riffs first") : N_("Random");
}

const TRiffStatsTable::TEntry* TRiffStatsTable::Find(std::int32_t riffId) const {
    auto found = entries_.find(riffId);
    return found == entries_.end() ? nullptr : &found->second;
}

void TRiffStatsTable::Set(std::int32_t riffId, const TRiffHash& hash, const TRiffStats& stats) {
    entries_[riffId] = {hash, stats};
}

void TRiffStatsTable::Apply(const TPracticePass& pass) {
    if (pass.Collection != collection_ || pass.Sax != sax_) return;
    // A riff not in the table yet gets an entry here, so its first pass counts on from default
    // stats.
    TEntry& entry = entries_[pass.RiffId];
    // The record now holds other bytes (an edit): their history starts here.
    if (entry.Hash != pass.Hash) entry = {pass.Hash, {}};
    entry.Stats = NextRiffStats(entry.Stats, pass);
}

double WeakFirstWeight(const TRiffStats* stats, std::int64_t nowMs) {
    if (stats == nullptr || stats->Tries == 0) return kNewWeight;
    if (stats->Box == 0) return kMissedWeight;
    const double base = kMissedWeight / static_cast<double>(1 << stats->Box);
    // The shift needs a box of at least 1, which the return for box 0 ensures.
    const double interval = static_cast<double>(kDayMs << (stats->Box - 1));
    // A clock set back since the last pass would give a negative rest; it counts as none.
    const double rested = static_cast<double>(std::max<std::int64_t>(nowMs - stats->LastTimeMs, 0));
    // Box 3 has base 1 and an interval of 4 days: after 2 days the weight stays 1, after 12 days
    // it is 3.
    const double overdue = std::max(rested / interval, 1.0);
    return std::clamp(base * overdue, kLeastWeight, kMissedWeight);
}

int DrawPosition(TPracticeOrder order, const std::vector<std::int32_t>& listedIds,
                 const TRiffStatsTable& stats, std::optional<std::int32_t> previousId,
                 std::int64_t nowMs, std::mt19937_64& random) {
    const int count = static_cast<int>(listedIds.size());
    if (count == 0) return -1;
    if (order == poRandom || count == 1) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    }
    std::vector<double> cumulative(listedIds.size());
    double total = 0;
    for (int i = 0; i < count; ++i) {
        // The riff just played adds nothing, so its running total equals the one before it and no
        // pick can land on it.
        if (listedIds[i] != previousId) {
            const TRiffStatsTable::TEntry* entry = stats.Find(listedIds[i]);
            total += WeakFirstWeight(entry != nullptr ? &entry->Stats : nullptr, nowMs);
        }
        cumulative[i] = total;
    }
    // Reached when each listed entry is the previous riff, as with a repeated ID.
    if (total <= 0) return std::uniform_int_distribution<int>(0, count - 1)(random);
    const double pick = std::uniform_real_distribution<double>(0, total)(random);
    // Weights 6, 0 and 2 give totals 6, 6 and 8: a pick of 5.9 finds index 0, and a pick of
    // exactly 6 skips index 1 and finds 2.
    auto at = std::upper_bound(cumulative.begin(), cumulative.end(), pick);
    // Rounding may put pick at the very total; the last riff with a weight takes it.
    if (at == cumulative.end()) at = std::lower_bound(cumulative.begin(), cumulative.end(), total);
    return static_cast<int>(at - cumulative.begin());
}

}  // namespace kelvoro
