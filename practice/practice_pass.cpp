/*
 * Turns one finished pass into updated riff stats, and holds the clean-answer and calendar-day
 * rules used around it. NextRiffStats works on its own copy and takes the verdict from the pass,
 * whether heard or marked.
 */
#include "practice/practice_pass.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>

namespace kelvoro {

// Integer arithmetic keeps the limit exact: 20 notes allow two off the beat, 9 allow none. An
// answer with no notes is not clean.
bool IsCleanAnswer(const TListenCounts& heard) {
    return heard.Notes > 0 && heard.Wrong == 0 && heard.Missed == 0 &&
           (heard.Early + heard.Late) * 10 <= heard.Notes;
}

std::int64_t PracticeNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int32_t LocalDay(std::int64_t timeMs) {
    std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return static_cast<std::int32_t>(seconds / 86400);
    // The local wall time read as if it were UTC gives the local day's number.
    std::tm copy = local;
    const std::time_t asUtc = timegm(&copy);
    // Division truncates toward zero, so times before 1970 are shifted first: -1 second gives day
    // -1, not 0.
    return static_cast<std::int32_t>(asUtc >= 0 ? asUtc / 86400 : (asUtc - 86399) / 86400);
}

int TRiffStats::RecentClean() const {
    const std::uint32_t mask = RecentCount >= 32 ? ~0u : (1u << RecentCount) - 1;
    return std::popcount(Recent & mask);
}

TRiffStats NextRiffStats(TRiffStats stats, const TPracticePass& pass) {
    const bool clean = pass.Clean();
    ++stats.Tries;
    stats.Box = clean ? std::min(stats.Box + 1, TRiffStats::kTopBox) : 0;
    stats.LastTimeMs = pass.TimeMs;
    stats.LastClean = clean;
    // Without a ladder the rung stays, ready for when the ladder is used again.
    if (pass.Ladder) stats.Rung = NextRung(pass.TempoPercent, clean, *pass.Ladder);
    stats.FullTempoStreak = clean && pass.TempoPercent >= 100 ? stats.FullTempoStreak + 1 : 0;
    // Set once; a later miss ends the streak but not the mastery.
    if (stats.FullTempoStreak >= 2 && stats.MasteredTimeMs == 0) stats.MasteredTimeMs = pass.TimeMs;
    // Outcomes 101 followed by a miss become 1010; the mask drops the ninth oldest.
    stats.Recent =
        ((stats.Recent << 1) | (clean ? 1u : 0u)) & ((1u << TRiffStats::kRecentSize) - 1);
    stats.RecentCount = std::min(stats.RecentCount + 1, TRiffStats::kRecentSize);
    if (clean && pass.TempoPercent > stats.BestCleanTempo) stats.BestCleanTempo = pass.TempoPercent;
    return stats;
}

}  // namespace kelvoro
