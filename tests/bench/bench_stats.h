#pragma once
// What the benchmarks share: the monotonic clock in nanoseconds and percentiles of samples.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "playback/monotonic_clock.h"

namespace kelvoro::bench {

using kelvoro::MonotonicNs;

// The sample at fraction p (0..1) of the sorted values, nearest rank; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace kelvoro::bench
