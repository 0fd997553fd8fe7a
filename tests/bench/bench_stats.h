#pragma once
// What the benchmarks share: the monotonic clock in nanoseconds and percentiles of samples.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelvoro::bench {

inline std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The sample at fraction p (0..1) of the sorted values, nearest rank; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace kelvoro::bench
