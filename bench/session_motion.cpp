// One-way latency of a pointer-motion event from the driving session's sendOutgoingInput to the
// driven session's effect sink, over real UDP on loopback with proven keys and paths, beside a raw
// datagram from one UDP flow to a listener measured the same way in the same run. Both pump the
// same manual queues from this thread, so the difference is the session's own work and hops.
// Reported as p50_us and p99_us counters. Goal: p50 within 1.5x and p99 within 3x of raw UDP.
// A key press takes the reliable road instead: a numbered frame over loopback TLS and its sealed
// datagram copy, between two managers' sessions. Beside its latency it counts the sections each
// session runs under its lock for one key, until both copies are handled and the send completed
// (sender_locks, receiver_locks): each is a point where input waits for the session's other work.
#include <benchmark/benchmark.h>

#include "bench/LatencyReport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "FerrovelNet/tests/ManagerDrivingLink.h"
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

Bytes keyEvent(bool down) {
    Bytes event(16, 0);
    event[0] = 6;
    event[4] = down ? 10 : 11;  // key down, key up
    event[15] = 4;
    return event;
}

// Pumps the queues until no session lock count moves for a few milliseconds: the datagram copy of a
// key may arrive after its TLS frame was applied.
void settle(ferrovel::platform::ManualDispatchQueueFactory& queues,
            const std::vector<std::shared_ptr<ferrovel::PeerSession>>& sessions) {
    auto counts = [&] {
        uint64_t sum = 0;
        for (auto& session : sessions)
            sum += session->lockedSectionCount();
        return sum;
    };
    auto last = counts();
    auto quietSince = Clock::now();
    while (Clock::now() - quietSince < std::chrono::milliseconds(3)) {
        queues.runUntilIdle();
        if (auto now = counts(); now != last) {
            last = now;
            quietSince = Clock::now();
        }
    }
}

void BM_SessionKeyOneWay(benchmark::State& state) {
    ferrovel::managertest::ManagerHarness h(false);
    auto link = ferrovel::managertest::linkAndDrive(h, true);
    if (!link) {
        state.SkipWithError("the link did not come up driven");
        return;
    }
    auto& sink = *h.b().sink;
    std::vector<double> samples;
    uint64_t senderLocks = 0;
    uint64_t receiverLocks = 0;
    bool down = true;
    settle(*h.manual, {link->driving, link->driven});
    for (auto _ : state) {
        size_t before = sink.injectedCount();
        uint64_t sender = link->driving->lockedSectionCount();
        uint64_t receiver = link->driven->lockedSectionCount();
        auto start = Clock::now();
        link->driving->sendOutgoingInput(keyEvent(down), true);
        if (!spin(*h.manual, [&] { return sink.injectedCount() > before; })) {
            state.SkipWithError("a key did not arrive");
            break;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
        settle(*h.manual, {link->driving, link->driven});
        senderLocks += link->driving->lockedSectionCount() - sender;
        receiverLocks += link->driven->lockedSectionCount() - receiver;
        down = !down;
    }
    if (!samples.empty()) {
        const auto keys = static_cast<double>(samples.size());
        state.counters["sender_locks"] = static_cast<double>(senderLocks) / keys;
        state.counters["receiver_locks"] = static_cast<double>(receiverLocks) / keys;
    }
    report(state, samples);
    h.shutDown();
}
BENCHMARK(BM_SessionKeyOneWay)->UseManualTime()->Iterations(500);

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
