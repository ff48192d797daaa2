// Cost of the geometry on the input hot path: one edge-router move per captured pointer movement and one
// display-union clamp per injected pointer event. Each benchmark also reports heap allocations per
// iteration, which must stay at 0 on the paths that do not change Mac.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelCore/Geometry/DisplayUnion.h"
#include "FerrovelCore/Geometry/EdgeRouter.h"
#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "bench/AllocationCounter.h"

using namespace ferrovel;

namespace {

const MachineID selfMac("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
const MachineID peerMac("9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D");

// Two Macs with two displays each; the peer's second display is placed by a virtual origin.
LayoutPlacement twoMacsFourDisplays() {
    LayoutPlacement p;
    p.machines[selfMac] = Machine{selfMac,
                                  {Display{DisplayID(1), Rect{0, 0, 1512, 982}, 2.0},
                                   Display{DisplayID(2), Rect{-1920, -98, 1920, 1080}, 1.0}}};
    p.machines[peerMac] = Machine{peerMac,
                                  {Display{DisplayID(1), Rect{0, 0, 2560, 1440}, 2.0},
                                   Display{DisplayID(7), Rect{2560, 0, 1080, 1920}, 1.0}}};
    p.offsets[peerMac] = Point{1512, -200};
    p.virtualOrigins[DisplayRef{peerMac, DisplayID(7)}] = Point{4072, -200};
    return p;
}

using bench::reportAllocations;

EdgeCrossingEngine::Config engineConfig() {
    EdgeCrossingEngine::Config c;
    c.gate.dwellNanos = 120'000'000;
    c.confirmTimeoutNanos = 200'000'000;
    c.returnCrossGraceNanos = 300'000'000;
    c.retreatDistance = 12;
    c.returnDistance = 30;
    c.returnDwellNanos = 120'000'000;
    c.edgeFunnelingEnabled = true;
    return c;
}

// The edge-crossing engine on a local push held at the seam toward the peer while the dwell runs:
// every event resolves the destination (through the funnel latch), samples the gate and answers one
// edgeApproach (the one allocation: the returned list).
void EdgeCrossingEngineLocalPushDuringDwell(benchmark::State& state) {
    EdgeCrossingEngine engine(EdgeRouter(selfMac, twoMacsFourDisplays(), Point{1511, 400}), engineConfig(),
                              false);
    uint64_t now = 1'000'000'000;
    engine.onLocalMove(Point{1511, 400}, 0, 0, now, false, std::nullopt);
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        // The clock stands still, so the dwell never passes and the push keeps approaching.
        benchmark::DoNotOptimize(engine.onLocalMove(Point{1511, 400}, 5, 0, now, false, std::nullopt));
    }
    reportAllocations(state, before);
}
BENCHMARK(EdgeCrossingEngineLocalPushDuringDwell);

// The engine while a peer is driven, on a slow push held at the home seam: every event climbs the armed
// return ladder (shadow step, pin, progress) and stops short of the return distance.
void EdgeCrossingEngineRemotePushAtHomeSeam(benchmark::State& state) {
    EdgeCrossingEngine::Config config = engineConfig();
    config.returnDistance = 1e300;
    EdgeCrossingEngine engine(EdgeRouter(selfMac, twoMacsFourDisplays(), Point{1511, 400}), config, false);
    uint64_t now = 1'000'000'000;
    engine.onLocalMove(Point{1511, 400}, 0, 0, now, false, std::nullopt);
    engine.onLocalMove(Point{1511, 400}, 5, 0, now, false, std::nullopt);
    now += config.gate.dwellNanos;
    engine.onLocalMove(Point{1511, 400}, 5, 0, now, false, std::nullopt);
    engine.onEffect(ControlEffect::enterRemote(), peerMac, now);
    now += config.returnCrossGraceNanos;
    engine.onRemoteMove(-5, 0, now, false, std::nullopt);  // back against the home seam
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.onRemoteMove(-1, 0, now, false, std::nullopt));
    }
    reportAllocations(state, before);
    if (engine.isLocalActive() || engine.lastReturnRung()->rawValue() != "distanceNotMet")
        state.SkipWithError("the push left the ladder");
}
BENCHMARK(EdgeCrossingEngineRemotePushAtHomeSeam);

// The edge-crossing driver's tap hook, which capture waits for on every movement: the re-entry guard,
// the drag and observer reads, one State lock with the engine step and the post-steps, and carrying
// out the (mostly empty) plan. Beside the engine alone above.
struct DriverBench {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<EdgeCrossingDriver> driver;

    DriverBench() {
        EdgeCrossingDriver::Parts p;
        p.selfMachineID = selfMac.raw;
        p.topology = std::make_shared<MockDisplayTopology>(twoMacsFourDisplays().machines.at(selfMac));
        p.feed = [](const std::string&, const ControlInput&) {};
        p.activeTarget = [](const std::optional<std::string>&, std::optional<ExitReason>,
                            std::optional<Point>, uint64_t) {};
        auto clock = queues->clock();
        p.now = [clock] { return clock->uptimeNanos(); };
        p.mainQueue = queues->mainQueue();
        p.queues = queues;
        p.config = engineConfig();
        p.config.returnDistance = 1e300;  // a push at the home seam never comes home
        p.peekEnabled = true;
        driver = EdgeCrossingDriver::make(std::move(p));
        driver->withState(
            [](EdgeCrossingDriver::State& s) { (void)s.applyMesh(twoMacsFourDisplays(), {}, {}); });
    }
    static platform::InputEvent move(double x, double y, int64_t dx, int64_t dy) {
        platform::InputEvent e(platform::InputEventType::mouseMoved);
        e.setLocation({x, y});
        e.setIntegerField(platform::InputEventField::mouseDeltaX, dx);
        e.setIntegerField(platform::InputEventField::mouseDeltaY, dy);
        return e;
    }
    void run(benchmark::State& state, const platform::InputEvent& event) {
        driver->handleTapEvent(event);
        queues->runUntilIdle();
        const uint64_t before = bench::heapAllocations.load();
        for (auto _ : state)
            benchmark::DoNotOptimize(driver->handleTapEvent(event));
        reportAllocations(state, before);
    }
};

void EdgeCrossingDriverTapHomeAwayFromEdges(benchmark::State& state) {
    DriverBench bench;
    bench.run(state, DriverBench::move(700, 400, 0, 0));
}
BENCHMARK(EdgeCrossingDriverTapHomeAwayFromEdges);

void EdgeCrossingDriverTapPushDuringDwell(benchmark::State& state) {
    DriverBench bench;
    bench.driver->handleTapEvent(DriverBench::move(1511, 400, 0, 0));
    bench.run(state, DriverBench::move(1511, 400, 5, 0));
    if (!bench.driver->withState([](EdgeCrossingDriver::State& s) { return s.isHome(); }))
        state.SkipWithError("the push crossed");
}
BENCHMARK(EdgeCrossingDriverTapPushDuringDwell);

void EdgeCrossingDriverTapOnAPeerAtTheHomeSeam(benchmark::State& state) {
    DriverBench bench;
    bench.driver->handleTapEvent(DriverBench::move(1511, 400, 0, 0));
    bench.driver->handleTapEvent(DriverBench::move(1511, 400, 5, 0));
    bench.queues->advance(engineConfig().gate.dwellNanos);
    bench.driver->handleTapEvent(DriverBench::move(1511, 400, 5, 0));
    const uint64_t at = bench.queues->clock()->uptimeNanos();
    bench.driver->apply(bench.driver->planUnderLock(
        [&](EdgeCrossingDriver::State& s) { return s.effect(ControlEffect::enterRemote(), peerMac, at); }));
    bench.queues->advance(engineConfig().returnCrossGraceNanos);
    bench.driver->handleTapEvent(DriverBench::move(1511, 400, -5, 0));
    bench.run(state, DriverBench::move(1511, 400, -1, 0));
    if (bench.driver->withState([](EdgeCrossingDriver::State& s) { return s.isHome(); }))
        state.SkipWithError("the pointer is not on the peer");
}
BENCHMARK(EdgeCrossingDriverTapOnAPeerAtTheHomeSeam);

// Ordinary movement that stays on the active Mac, half of it pressing into an edge that leads nowhere
// (held by the nearest-rectangle clamp).
void EdgeRouterMoveWithinMac(benchmark::State& state) {
    EdgeRouter router(selfMac, twoMacsFourDisplays(), Point{700, 400});
    const double steps[][2] = {{30, 5}, {-30, -5}, {0, -900}, {0, 900}};
    size_t i = 0;
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        const auto& step = steps[i++ & 3];
        benchmark::DoNotOptimize(router.move(step[0], step[1]));
    }
    reportAllocations(state, before);
}
BENCHMARK(EdgeRouterMoveWithinMac);

// Every move crosses the seam, back and forth between the two Macs.
void EdgeRouterMoveAcrossSeam(benchmark::State& state) {
    EdgeRouter router(selfMac, twoMacsFourDisplays(), Point{1500, 400});
    double dx = 30;
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(router.move(dx, 0));
        dx = -dx;
    }
    reportAllocations(state, before);
}
BENCHMARK(EdgeRouterMoveAcrossSeam);

// The clamp of an injected pointer position, for one rectangle and for four. The points alternate between
// on screen and off screen (the longest path: every rectangle is clamped into).
void DisplayUnionClamping(benchmark::State& state) {
    const std::vector<Rect> rects = {Rect{0, 0, 1512, 982}, Rect{-1920, -98, 1920, 1080},
                                     Rect{1512, -200, 2560, 1440}, Rect{4072, -200, 1080, 1920}};
    const DisplayUnion unionOfScreens(std::vector<Rect>(rects.begin(), rects.begin() + state.range(0)));
    const Point points[] = {{700, 400}, {9000, 3000}, {-3000, -500}, {100, 1500}};
    size_t i = 0;
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(unionOfScreens.clamping(points[i++ & 3]));
    }
    reportAllocations(state, before);
}
BENCHMARK(DisplayUnionClamping)->Arg(1)->Arg(4);

}  // namespace
