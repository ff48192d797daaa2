// Input carried between two X displays in one process: device motion played on display A, captured
// there by the input capture (swallowing), encoded, decoded and injected on display B, until a raw
// listener on B sees it; beside the floor of one X server, XTest motion until a raw listener sees
// it, and A's half alone (until A's capture hands the event to its sink). 300 warm-up events, then
// 1000 measured, reported as p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include "bench/LatencyReport.h"
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "FerrovelApp/tests/RemoteControlSinkTwoMacs.h"
#include "FerrovelInput/tests/X11/X11Bridge.h"
#include "platform/CoreGraphics/X11/tests/X11Observers.h"
#include "platform/CoreGraphics/X11/tests/XvfbRandr.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::x11test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int warmUpEvents = 300;
constexpr int measuredEvents = 1000;

void report(benchmark::State& state, std::vector<double>& micros) {
    ferrovel::bench::reportLatencyMicros(state, micros);
}

// Plays one event and times it until the listener sees raw motion; a lost event fails the run.
template <typename Play>
bool measure(benchmark::State& state, RawListener& listener, Play play, std::vector<double>& micros) {
    for (int i = 0; i < warmUpEvents + measuredEvents; ++i) {
        const auto start = Clock::now();
        play(i);
        if (!listener.waitFor(XCB_INPUT_RAW_MOTION, std::chrono::seconds(1))) {
            state.SkipWithError("an event did not arrive");
            return false;
        }
        if (i >= warmUpEvents)
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

// The floor: XTest motion on one connection until raw motion arrives on another, one server.
void BM_XTestToRawFloor(benchmark::State& state) {
    auto display = XvfbDisplay::available() ? XvfbDisplay::start() : std::nullopt;
    if (!display) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    RawListener listener(display->name());
    xcb_connection_t* poster = xcb_connect(display->name().c_str(), nullptr);
    const xcb_window_t root = rootOf(poster);
    std::vector<double> micros;
    for (auto _ : state) {
        measure(
            state, listener,
            [&](int i) {
                xcb_test_fake_input(poster, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                                    int16_t(100 + i % 2), 100, 0);
                xcb_flush(poster);
            },
            micros);
    }
    report(state, micros);
    xcb_disconnect(poster);
}

// Two 1920x1080 servers bridged, with A's exclusive grab taken; none (and the run skipped) otherwise.
std::unique_ptr<X11Bridge> bridgeUp(benchmark::State& state) {
    std::string failure;
    auto bridge = XvfbDisplay::available() ? X11Bridge::make(XvfbDisplay::screenSpec(1920, 1080),
                                                             XvfbDisplay::screenSpec(1920, 1080), failure)
                                           : nullptr;
    if (!bridge || !testsupport::waitFor([&] { return bridge->systemA->isGrabbed(); })) {
        state.SkipWithError(failure.empty() ? "the bridge did not come up" : failure.c_str());
        return nullptr;
    }
    return bridge;
}

// A's device motion through capture, codec and injector to B's raw listener.
void BM_BridgeMotionAToB(benchmark::State& state) {
    auto bridge = bridgeUp(state);
    if (!bridge)
        return;
    RawListener listener(bridge->nameB());
    bridge->systemB->warpCursor({500, 500});
    std::vector<double> micros;
    for (auto _ : state) {
        // Back and forth, so B's pointer never meets an edge.
        measure(
            state, listener, [&](int i) { bridge->hardwareA->moveBy(i % 2 ? -1 : 1, 0); }, micros);
    }
    report(state, micros);
    state.counters["decode_failures"] = static_cast<double>(bridge->decodeFailureCount());
    state.counters["forwarded_by_b"] = static_cast<double>(bridge->forwardedByB());
}

// A's half alone: device motion on A until A's capture hands it to the sink.
void BM_BridgeMotionAToSinkOnA(benchmark::State& state) {
    auto bridge = bridgeUp(state);
    if (!bridge)
        return;
    std::vector<double> micros;
    for (auto _ : state) {
        for (int i = 0; i < warmUpEvents + measuredEvents; ++i) {
            const size_t before = bridge->sunkCount();
            const auto start = Clock::now();
            bridge->hardwareA->moveBy(i % 2 ? -1 : 1, 0);
            if (!bridge->waitForSunk(before + 1, std::chrono::seconds(1))) {
                state.SkipWithError("an event did not arrive");
                return;
            }
            if (i >= warmUpEvents)
                micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    report(state, micros);
}

// The whole road: device motion on A through A's remote control sink, A's peer session, loopback,
// B's session and B's remote control sink to B's raw listener, one move every 11 ms.
void BM_SinkSessionsMotionAToB(benchmark::State& state) {
    auto servers = XvfbDisplay::available() ? XvfbDisplay::startPair(XvfbDisplay::screenSpec(1920, 1080),
                                                                     XvfbDisplay::screenSpec(1920, 1080))
                                            : std::nullopt;
    if (!servers) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    std::string failure;
    auto systemA = platform::X11EventSystem::open({servers->a.name(), nullptr}, &failure);
    auto systemB = systemA ? platform::X11EventSystem::open({servers->b.name(), nullptr}, &failure) : nullptr;
    X11Hardware hardwareA(servers->a.name());
    if (!systemB || !hardwareA.ready()) {
        state.SkipWithError("an event system did not come up");
        return;
    }
    {
        sinktest::TwoMacSinkRig rig(systemB);
        if (!rig.connect()) {
            state.SkipWithError("the sessions did not become input-ready");
            return;
        }
        RemoteControlSink::Parts parts;
        parts.queues = rig.harness.queues;
        parts.events = systemA;
        parts.power = platform::PowerManager::make();
        parts.defaults = std::make_shared<platform::InMemoryDefaultsStore>();
        parts.selfMachineID = rig.harness.a.machineID;
        auto sinkA = RemoteControlSink::make(std::move(parts));
        std::weak_ptr<PeerSession> dialer = rig.dialer;
        sinkA->setRouteOutgoingOverride([dialer](const std::string&, const Bytes& bytes, bool mustDeliver) {
            if (auto session = dialer.lock())
                session->sendOutgoingInput(bytes, mustDeliver);
        });
        rig.cross({0, 500});
        sinkA->setActiveTarget(rig.harness.b.machineID, std::nullopt, std::nullopt, 1);
        if (!testsupport::waitFor([&] { return systemA->isGrabbed() && rig.sinkB->beingControlled(); })) {
            state.SkipWithError("the crossing did not take");
            return;
        }
        systemB->warpCursor({500, 500});
        RawListener listener(servers->b.name());
        std::vector<double> micros;
        // A move closer than 10 ms to the last waits for the motion coalescer's gap, so each move
        // comes 11 ms after the last; that wait is not timed.
        for (auto _ : state) {
            for (int i = 0; i < warmUpEvents + measuredEvents; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(11));
                const auto start = Clock::now();
                hardwareA.moveBy(i % 2 ? -1 : 1, 0);
                if (!listener.waitFor(XCB_INPUT_RAW_MOTION, std::chrono::seconds(1))) {
                    state.SkipWithError("an event did not arrive");
                    break;
                }
                if (i >= warmUpEvents)
                    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
        report(state, micros);
        sinkA.reset();
    }
}

}  // namespace

BENCHMARK(BM_SinkSessionsMotionAToB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XTestToRawFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeMotionAToSinkOnA)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeMotionAToB)->Iterations(1)->Unit(benchmark::kMillisecond);
