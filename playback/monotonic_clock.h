#pragma once
// The monotonic clock in nanoseconds, and sleeping until a time of it: what the timer thread and
// the built-in synthesizer's audio thread pace themselves by.

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace kelvoro {

inline std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

inline void SleepUntil(std::int64_t deadlineNs) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadlineNs / 1000000000LL);
    at.tv_nsec = static_cast<long>(deadlineNs % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace kelvoro
