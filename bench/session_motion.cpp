// One-way latency of a pointer-motion event from the driving session's sendOutgoingInput to the
// driven session's effect sink, over real UDP on loopback with proven keys and paths, beside a raw
// datagram from one UDP flow to a listener measured the same way in the same run. Both pump the
// same manual queues from this thread, so the difference is the session's own work and hops.
// Reported as p50_us and p99_us counters. Goal: p50 within 1.5x and p99 within 3x of raw UDP.
#include <benchmark/benchmark.h>

#include "bench/LatencyReport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "FerrovelNet/tests/PeerSessionMotionRig.h"

namespace {

using ferrovel::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint64_t ms = 1'000'000;

Bytes motionEvent() {
    Bytes event(22, 0);
    event[0] = 6;
    event[4] = 5;
    event[13] = 1;
    event[17] = 1;
    return event;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    ferrovel::bench::reportLatencyMicros(state, micros);
}

// Pumps the queues until `done`; false after a second.
template <typename P>
bool spin(ferrovel::platform::ManualDispatchQueueFactory& queues, P done) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!done()) {
        queues.runUntilIdle();
        if (Clock::now() > deadline)
            return false;
    }
    return true;
}

void BM_SessionMotionOneWay(benchmark::State& state) {
    auto network = ferrovel::platform::LiveNetwork::make(
        {std::make_shared<ferrovel::platform::InProcessServiceDirectory>(), nullptr, 1});
    ferrovel::sessiontest::MotionRig rig(network, "A1", "B2");
    rig.a.session->beginMotionPathSetup();
    rig.b.session->beginMotionPathSetup();
    bool proven = rig.pumpUntil([&] {
        rig.relay();
        rig.advance(10 * ms);
        return rig.a.core().motionUdpReady && rig.b.core().motionUdpReady;
    });
    if (!proven) {
        state.SkipWithError("the UDP path was not proven");
        return;
    }
    rig.a.session->withLock([](ferrovel::PeerSession::Core& core) {
        core.controlOwnership.handle(ferrovel::ControlInput::edgeCross(ferrovel::Point{0, 0}));
        core.link = ferrovel::LinkState::inputReady;
    });
    rig.b.session->withLock([](ferrovel::PeerSession::Core& core) { core.controlledBy = "A1"; });
    std::vector<double> samples;
    const Bytes event = motionEvent();
    for (auto _ : state) {
        rig.advance(11 * ms);  // past the coalescer's gap, so each event leaves at once
        rig.relay();           // keeps the probe acknowledgements fresh
        size_t before = rig.b.sink->injectedCount();
        auto start = Clock::now();
        rig.a.session->sendOutgoingInput(event, false);
        if (!spin(*rig.manual, [&] { return rig.b.sink->injectedCount() > before; })) {
            state.SkipWithError("a motion event did not arrive");
            break;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    report(state, samples);
}
BENCHMARK(BM_SessionMotionOneWay)->UseManualTime()->Iterations(2000);

void BM_RawUdpOneWay(benchmark::State& state) {
    auto network = ferrovel::platform::LiveNetwork::make(
        {std::make_shared<ferrovel::platform::InProcessServiceDirectory>(), nullptr, 1});
    ferrovel::platform::ManualDispatchQueueFactory queues(1'000'000'000);
    auto parameters = ferrovel::platform::NetworkParameters::udp();
    parameters.localHost = "127.0.0.1";
    auto listener = network->makeUdpListener(parameters, 0);
    auto queue = queues.makeQueue("listen");
    std::atomic<size_t> received{0};
    std::vector<std::shared_ptr<ferrovel::platform::UdpFlow>> inbound;
    std::function<void(std::shared_ptr<ferrovel::platform::UdpFlow>)> read;
    read = [&](std::shared_ptr<ferrovel::platform::UdpFlow> flow) {
        flow->receiveMessage([&, flow](std::vector<uint8_t>, std::error_code error) {
            if (error)
                return;
            ++received;
            read(flow);
        });
    };
    listener->setNewFlowHandler([&](std::shared_ptr<ferrovel::platform::UdpFlow> flow) {
        inbound.push_back(flow);
        flow->start(queue);
        read(flow);
    });
    listener->start(queue);
    spin(queues, [&] { return listener->port().has_value(); });
    auto flow = network->makeUdpFlow(ferrovel::platform::NetworkEndpoint::hostPort("127.0.0.1", *listener->port()),
                                     ferrovel::platform::NetworkParameters::udp());
    flow->start(queues.makeQueue("send"));
    std::vector<uint8_t> datagram(90, 7);  // about the size of a sealed motion datagram
    std::vector<double> samples;
    for (auto _ : state) {
        size_t before = received.load();
        auto start = Clock::now();
        flow->send(datagram, nullptr);
        if (!spin(queues, [&] { return received.load() > before; })) {
            state.SkipWithError("a datagram did not arrive");
            break;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    report(state, samples);
    flow->cancel();
    for (auto& f : inbound)
        f->cancel();
    listener->cancel();
    queues.runUntilIdle();
}
BENCHMARK(BM_RawUdpOneWay)->UseManualTime()->Iterations(2000);

}  // namespace
