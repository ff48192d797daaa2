// Capture costs on the tap thread and from tap to sink, beside a bare ring as the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelInput/Capture/CapturePipeline.h"
#include "FerrovelInput/Capture/InputCapture.h"
#include "FerrovelInput/Capture/SPSCRing.h"
#include "FerrovelInput/Injection/EventPoster.h"
#include "FerrovelInput/Tap/CGTapEventTap.h"
#include "platform/CoreGraphics/HostTime.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Defaults.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventType;

namespace {

// Callers build this event once and send the same one each time, so the position stays at {100,
// 100} and only the deltas say that the pointer moved.
InputEvent motion() {
    auto e = *InputEvent::makeMouseEvent(InputEventType::mouseMoved, {100, 100}, 0);
    e.setIntegerField(platform::InputEventField::mouseDeltaX, 1);
    e.setIntegerField(platform::InputEventField::mouseDeltaY, -1);
    return e;
}

// A consumer that drains as fast as it can until told to stop.
struct Drainer {
    // The one thing shared with the thread. Relaxed loads are enough because the flag publishes no
    // other data; the join does the synchronising.
    std::atomic<bool> stop{false};
    std::thread thread;
    template <class F>
    explicit Drainer(F drainOnce) {
        // Started in the constructor's body, when `stop` is already initialised. The thread holds
        // `this` and whatever `drainOnce` refers to, so a Drainer must be declared after the ring,
        // statistics and mutex it uses: it is then destroyed, and its thread joined, before they
        // are.
        thread = std::thread([this, drainOnce] {
            while (!stop.load(std::memory_order_relaxed))
                if (!drainOnce())
                    std::this_thread::yield();
        });
    }
    ~Drainer() {
        // The flag has to be set before the join or the loop would never end. A call in progress
        // finishes first, and whatever is still queued stays there.
        stop = true;
        thread.join();
    }
};

// Spins rather than sleeps, since a sleep's wake-up delay could exceed the 125 µs gap at the
// highest rate. A time already past returns at once.
void spinUntil(uint64_t ticks) {
    while (platform::hostTicksNow() < ticks) {
    }
}

}  // namespace

// ns per ingest of a motion event, with a consumer encoding and sinking on another thread.
static void BM_PipelineIngest(benchmark::State& state) {
    CapturePipeline pipeline(4096, nullptr, 250'000'000,
                             [](const CapturedEvent& e) { benchmark::DoNotOptimize(e); });
    Drainer drainer([&] { return pipeline.drainOnce(); });
    const auto event = motion();
    for (auto _ : state)
        benchmark::DoNotOptimize(pipeline.ingest(event));
    // Events are offered without pacing, so this count belongs beside the time per ingest. It is
    // read while the drainer is still running.
    state.counters["droppedDroppable"] = static_cast<double>(pipeline.droppedDroppable());
}
BENCHMARK(BM_PipelineIngest);

// Baseline: one event copy pushed into a bare ring of the same capacity.
static void BM_BareRingPush(benchmark::State& state) {
    SPSCRing<InputEvent> ring(4096);
    Drainer drainer([&] { return ring.pop().has_value(); });
    const auto event = motion();
    for (auto _ : state)
        benchmark::DoNotOptimize(ring.tryPush(event));
}
BENCHMARK(BM_BareRingPush);

// Tap-to-sink latency through the live tap, the pipeline and the worker, at a given event rate.
static void BM_TapToSinkLatency(benchmark::State& state) {
    // Nanoseconds between events, added directly to host ticks below: 1000 events a second give
    // 1,000,000 and 8000 give 125,000.
    const uint64_t interval = 1'000'000'000ull / static_cast<uint64_t>(state.range(0));
    constexpr int eventsPerIteration = 400;
    auto system = platform::SimulatedEventSystem::make();
    auto tap = CGTapEventTap::make(true, system);
    std::mutex mutex;
    LatencyStats stats;
    std::atomic<int> received{0};
    auto capture = InputCapture::make(
        tap, 4096, nullptr,
        [&](const CapturedEvent& e) {
            // Taken before the lock, so waiting for the mutex is not counted as latency.
            const uint64_t now = platform::hostTicksNow();
            std::lock_guard lock(mutex);
            stats.record(now - e.captureTime);
            // Incremented after the sample is stored, so a waiter that reads 400 with acquire also
            // sees all those samples.
            received.fetch_add(1, std::memory_order_release);
        },
        system, platform::PowerManager::make());
    capture->start();
    const auto event = motion();
    for (auto _ : state) {
        // The count can restart here because the previous iteration waited for all of its events.
        // The statistics are not reset, so the percentiles span every iteration.
        received = 0;
        uint64_t next = platform::hostTicksNow();
        for (int i = 0; i < eventsPerIteration; ++i) {
            spinUntil(next);
            system->injectHardwareEvent(event);
            // Advances from the schedule, not from the current time: after a late event the
            // following ones catch up instead of lowering the rate.
            next += interval;
        }
        system->waitUntilIdle(5'000'000'000);
        while (received.load(std::memory_order_acquire) < eventsPerIteration)
            std::this_thread::yield();
    }
    capture->stop();
    std::lock_guard lock(mutex);
    state.counters["p50_ns"] = static_cast<double>(stats.p50());
    state.counters["p99_ns"] = static_cast<double>(stats.p99());
    state.counters["samples"] = static_cast<double>(stats.count());
}
// An iteration lasts about as long as its pacing, 400 ms at 1000 events a second and 50 ms at
// 8000, so the latency counters are the result to read, not the time.
BENCHMARK(BM_TapToSinkLatency)
    ->Arg(1000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A hardware move to the remote control sink's routing while it drives a peer: the tap-to-sink path
// above plus the sink's forwarding, at the same rates.
static void BM_HardwareMoveToSinkRouting(benchmark::State& state) {
    const uint64_t interval = 1'000'000'000ull / static_cast<uint64_t>(state.range(0));
    constexpr int eventsPerIteration = 400;
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto system = platform::SimulatedEventSystem::make();
    RemoteControlSink::Parts parts;
    parts.queues = queues;
    parts.events = system;
    parts.power = platform::PowerManager::make();
    parts.defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    parts.selfMachineID = "bench-self";
    parts.poster = std::make_shared<InertEventPoster>();
    parts.topology = std::make_shared<MockDisplayTopology>(
        Machine{MachineID("bench-self"), {Display{DisplayID(1), Rect(0, 0, 1920, 1080), 1.0}}});
    auto sink = RemoteControlSink::make(std::move(parts));
    // Injection time of each event in an iteration, by index. Sized once, because atomics cannot
    // be moved.
    std::vector<std::atomic<uint64_t>> sent(eventsPerIteration);
    std::mutex mutex;
    LatencyStats stats;
    std::atomic<int> received{0};
    sink->setRouteOutgoingOverride([&](const std::string&, const Bytes&, bool) {
        const uint64_t now = platform::hostTicksNow();
        // The calls so far give the index of this one, so the first call is timed against sent[0].
        // This pairing needs one outgoing call per move, in order. The modulo below keeps an extra
        // call inside the array: index 400 wraps to 0.
        const int i = received.load(std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex);
            stats.record(now - sent[static_cast<size_t>(i) % sent.size()].load(std::memory_order_relaxed));
        }
        received.fetch_add(1, std::memory_order_release);
    });
    sink->setActiveTarget("bench-peer", std::nullopt, std::nullopt, 1);
    const auto event = motion();
    for (auto _ : state) {
        received = 0;
        uint64_t next = platform::hostTicksNow();
        for (int i = 0; i < eventsPerIteration; ++i) {
            spinUntil(next);
            // Stamped before the injection, so the injection's own cost is included, whereas
            // BM_TapToSinkLatency counts from the event's captureTime.
            sent[static_cast<size_t>(i)].store(platform::hostTicksNow(), std::memory_order_relaxed);
            system->injectHardwareEvent(event);
            next += interval;
        }
        system->waitUntilIdle(5'000'000'000);
        while (received.load(std::memory_order_acquire) < eventsPerIteration)
            std::this_thread::yield();
    }
    // The sink's reference goes first, while the queues it was given still run; both steps come
    // before the locals its callback refers to leave scope.
    sink.reset();
    queues->shutDown();
    std::lock_guard lock(mutex);
    state.counters["p50_ns"] = static_cast<double>(stats.p50());
    state.counters["p99_ns"] = static_cast<double>(stats.p99());
    state.counters["samples"] = static_cast<double>(stats.count());
}
BENCHMARK(BM_HardwareMoveToSinkRouting)
    ->Arg(1000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Baseline latency: a bare ring between two threads at the same rates, consumer spinning.
static void BM_BareRingLatency(benchmark::State& state) {
    const uint64_t interval = 1'000'000'000ull / static_cast<uint64_t>(state.range(0));
    constexpr int eventsPerIteration = 400;
    SPSCRing<uint64_t> ring(4096);
    LatencyStats stats;
    std::mutex mutex;
    std::atomic<int> received{0};
    Drainer drainer([&] {
        auto stamp = ring.pop();
        if (!stamp)
            return false;
        const uint64_t now = platform::hostTicksNow();
        std::lock_guard lock(mutex);
        stats.record(now - *stamp);
        received.fetch_add(1, std::memory_order_release);
        return true;
    });
    for (auto _ : state) {
        received = 0;
        uint64_t next = platform::hostTicksNow();
        for (int i = 0; i < eventsPerIteration; ++i) {
            spinUntil(next);
            // The stamp itself is the payload, so the consumer needs no table of send times.
            ring.tryPush(platform::hostTicksNow());
            next += interval;
        }
        while (received.load(std::memory_order_acquire) < eventsPerIteration)
            std::this_thread::yield();
    }
    // Declared after the drainer, so the lock is released before the drainer's destructor joins a
    // thread that may want the same mutex.
    std::lock_guard lock(mutex);
    state.counters["p50_ns"] = static_cast<double>(stats.p50());
    state.counters["p99_ns"] = static_cast<double>(stats.p99());
}
BENCHMARK(BM_BareRingLatency)
    ->Arg(1000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
