// Cost of the offline wake preflight's pointer hook, which the edge-crossing driver calls on the tap
// thread for every local movement: one unfair lock and one scan of the candidate seams. Each run sits
// beside the bare lock and the same scan, and counts heap allocations, which must stay at 0 on the
// common path where nothing is pushed.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/WakeCoordinator/OfflineWakePreflight.h"
#include "FerrovelApp/WakeCoordinator/SystemWakeTimerScheduler.h"
#include "FerrovelInput/UnfairLock.h"
#include "bench/AllocationCounter.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;

namespace {

// Seams on the edges of a row of 1440 x 900 displays, none of them near the middle of the first.
std::vector<OfflineWakeCandidate> candidates(int count) {
    std::vector<OfflineWakeCandidate> out;
    for (int i = 0; i < count; ++i) {
        const double left = 1440.0 * (i / 4);
        const auto edge = static_cast<OfflineWakeEdge>(i % 4);
        const bool vertical = edge == OfflineWakeEdge::left || edge == OfflineWakeEdge::right;
        const double line = edge == OfflineWakeEdge::left    ? left
                            : edge == OfflineWakeEdge::right ? left + 1440
                            : edge == OfflineWakeEdge::top   ? 0
                                                             : 900;
        const std::string peer = "m-peer-" + std::to_string(i);
        out.push_back(OfflineWakeCandidate{
            peer,
            OfflineWakeSeam{peer, Bytes(32, static_cast<uint8_t>(i)),
                            DisplayID(static_cast<uint32_t>(1 + i / 4)), edge, vertical ? 100.0 : left + 100,
                            vertical ? 800.0 : left + 1340},
            line});
    }
    return out;
}

// The pointer moves back and forth by one point in the middle of the first display: every call
// scans all candidates and finds nothing pushed.
constexpr Point here{700, 400};
constexpr Point there{701, 400};

void OfflineWakePreflightPointerMoved(benchmark::State& state) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    OfflineWakePreflight::Parts parts;
    parts.timers = std::make_shared<SystemWakeTimerScheduler>(queues->mainQueue());
    parts.hop = [main = queues->mainQueue()](std::function<void()> work) { main->async(std::move(work)); };
    parts.startWake = [](const std::string&) -> std::optional<OfflineWakeStart> { return std::nullopt; };
    parts.cancelWake = [](const WakeAttemptToken&) {};
    parts.isPeerWakeEligible = [](const std::string&) { return true; };
    parts.armCross = [](const std::string&, Point, OfflineWakeEdge) {};
    const auto preflight = OfflineWakePreflight::make(std::move(parts));
    preflight->setCandidates(candidates(static_cast<int>(state.range(0))));
    preflight->pointerMoved(here, 0, 0);
    queues->runUntilIdle();

    const uint64_t before = bench::heapAllocations.load();
    bool odd = false;
    for (auto _ : state) {
        preflight->pointerMoved(odd ? here : there, odd ? -1 : 1, 0);
        odd = !odd;
    }
    // Read before the counters are written: storing a counter allocates.
    const uint64_t allocated = bench::heapAllocations.load() - before;
    bench::reportAllocations(state, before);
    if (allocated != 0)
        state.SkipWithError("the none path allocated");
    if (queues->runUntilIdle() != 0)
        state.SkipWithError("a move that pushed nothing hopped to the main queue");
}
BENCHMARK(OfflineWakePreflightPointerMoved)->Arg(0)->Arg(4)->Arg(16);

// The baseline: an uncontended unfair lock around the same scan of the same candidates.
void UnfairLockAndSeamScan(benchmark::State& state) {
    const std::vector<OfflineWakeCandidate> list = candidates(static_cast<int>(state.range(0)));
    UnfairLock lock;
    Point last = here;
    bool odd = false;
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        const Point to = odd ? here : there;
        const double dx = odd ? -1 : 1;
        odd = !odd;
        const OfflineWakeCandidate* pushed = nullptr;
        {
            std::lock_guard guard(lock);
            const Point push{dx - (to.x - last.x), 0 - (to.y - last.y)};
            last = to;
            for (const OfflineWakeCandidate& candidate : list) {
                if (OfflineWakePreflight::isOnSeam(to, candidate) &&
                    OfflineWakePreflight::pushesAcross(candidate.seam.edge, push)) {
                    pushed = &candidate;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(pushed);
    }
    bench::reportAllocations(state, before);
}
BENCHMARK(UnfairLockAndSeamScan)->Arg(0)->Arg(4)->Arg(16);

}  // namespace
