#pragma once
// The latency counters of the round-trip benchmarks: quantiles of the samples (p50 and p99 unless
// others are asked for), in microseconds, and how many samples there were.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace ferrovel::bench {

// The sample at quantile q of sorted samples.
inline double quantile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(static_cast<double>(sorted.size()) * q))];
}

// Sorts the samples and sets p<percent>_us for each percentile asked for, and events; nothing when
// there are none.
inline void reportLatencyMicros(benchmark::State& state, std::vector<double>& micros,
                                std::initializer_list<int> percentiles = {50, 99}) {
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    for (const int percent : percentiles)
        state.counters["p" + std::to_string(percent) + "_us"] = quantile(micros, percent / 100.0);
    state.counters["events"] = static_cast<double>(micros.size());
}

}  // namespace ferrovel::bench
