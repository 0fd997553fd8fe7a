#pragma once
// What the progress view shows, as plain values: the practice history's queries fill them.

#include <cstdint>
#include <string>
#include <vector>

#include "practice/riff_key.h"

namespace kelvoro {

struct TDayPasses {
    std::int32_t Day = 0;  // local calendar day, days since 1970-01-01
    int Passes = 0;
    int Clean = 0;
    bool operator==(const TDayPasses&) const = default;
};

// A week from Monday; FirstDay is its Monday.
struct TWeekPasses {
    std::int32_t FirstDay = 0;
    int Passes = 0;
    int Clean = 0;
    double CleanShare() const { return Passes == 0 ? 0 : static_cast<double>(Clean) / Passes; }
    bool operator==(const TWeekPasses&) const = default;
};

// The Monday of the week of day (1970-01-01 was a Thursday).
std::int32_t WeekStart(std::int32_t day);
// Days summed per week, in order.
std::vector<TWeekPasses> PassesPerWeek(const std::vector<TDayPasses>& days);

struct TSaxMastered {
    int Sax = 0;
    int Riffs = 0;
    bool operator==(const TSaxMastered&) const = default;
};

struct TMasteredDay {
    int Sax = 0;
    std::int32_t Day = 0;
    int Riffs = 0;  // riffs that became mastered that day
    bool operator==(const TMasteredDay&) const = default;
};

struct TRiffTempo {
    TRiffHash Hash{};
    std::string Name;
    int Rung = 0;  // 0 when the ladder never met the riff
    int BestCleanTempo = 0;
    int Tries = 0;
};

struct TWeakRiff {
    TRiffHash Hash{};
    std::string Name;
    std::int32_t RiffId = -1;  // in the collection asked for; -1 when none was given
    int Tries = 0;
    int RecentClean = 0;  // clean answers among the last RecentCount
    int RecentCount = 0;
    std::int64_t LastTimeMs = 0;
};

}  // namespace kelvoro
