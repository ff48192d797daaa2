#pragma once
// The latency counters of the round-trip benchmarks: p50 and p99 of the samples, in microseconds,
// and how many samples there were.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace ferrovel::bench {

// The sample at quantile q of sorted samples.
inline double quantile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(static_cast<double>(sorted.size()) * q))];
}

// Sorts the samples and sets p50_us, p99_us and events; nothing when there are none.
inline void reportLatencyMicros(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = quantile(micros, 0.5);
    state.counters["p99_us"] = quantile(micros, 0.99);
    state.counters["events"] = static_cast<double>(micros.size());
}

}  // namespace ferrovel::bench
