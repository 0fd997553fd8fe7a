#pragma once
// What the practice tests share.

#include <chrono>

#include "practice/history.h"

namespace kelvoro::test {

// The passes the history holds, once its writer has written what was queued.
inline int RecordedPasses(TPracticeHistory& history) {
    history.Flush(std::chrono::seconds(5));
    int passes = 0;
    for (const TDayPasses& day : history.PassesPerDay(0, 1'000'000)) passes += day.Passes;
    return passes;
}

}  // namespace kelvoro::test
