// Cost of the outgoing-input road's pacing decisions: the send-drain congestion verdict that every
// forwarded motion event asks for, on a full 4096-sample window, beside noting one drain sample and
// beside the straightforward verdict that selects the 99th percentile from a copy of the window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "FerrovelNet/Motion/MotionDebugStats.h"

namespace {

using namespace ferrovel;

MotionDebugStats fullStats() {
    MotionDebugStats stats;
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < SampleWindow::capacity; ++i)
        stats.noteSendDrain(0, rng() % 3'050'000);
    return stats;
}

void CongestionVerdictFullWindow(benchmark::State& state) {
    const MotionDebugStats stats = fullStats();
    for (auto _ : state)
        benchmark::DoNotOptimize(stats.isSendDrainCongested());
}
BENCHMARK(CongestionVerdictFullWindow);

void NoteSendDrainFullWindow(benchmark::State& state) {
    MotionDebugStats stats = fullStats();
    uint64_t t = 0;
    for (auto _ : state) {
        stats.noteSendDrain(t, t + (t % 3'100'000));
        t += 977;
    }
    benchmark::DoNotOptimize(stats.tcpCongestionCount);
}
BENCHMARK(NoteSendDrainFullWindow);

// Baseline: the verdict computed from a copy of the window with nth_element.
void CongestionVerdictByCopySelection(benchmark::State& state) {
    const MotionDebugStats stats = fullStats();
    std::vector<uint64_t> copy;
    copy.reserve(SampleWindow::capacity);
    for (auto _ : state) {
        copy = stats.sendDrainWindow.inArrivalOrder();
        const size_t index = MotionDebugStats::percentileIndex(copy.size(), 0.99);
        std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(index), copy.end());
        benchmark::DoNotOptimize(copy[index] >= MotionDebugStats::congestedDrainNanos);
    }
}
BENCHMARK(CongestionVerdictByCopySelection);

}  // namespace
