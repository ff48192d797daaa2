// One received motion datagram through the session's whole receive decision (open, replay window,
// sequence gate, latency, stale rule, flow bookkeeping, event rewrite) beside opening the same
// datagram alone, measured in the same run: the gap is what the session adds per datagram.
#include <benchmark/benchmark.h>

#include <vector>

#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "FerrovelNet/Session/PeerSessionCore.h"
#include "FerrovelNet/tests/FakeNetwork.h"

namespace {

using ferrovel::Bytes;
using ferrovel::PeerSessionCore;

constexpr size_t kRing = 1u << 14;

Bytes motionEvent() {
    Bytes event(22, 0);
    event[0] = 6;
    event[4] = 5;  // mouse moved
    event[13] = 1;
    event[17] = 3;
    event[21] = 2;
    return event;
}

struct Pair {
    PeerSessionCore sender;
    PeerSessionCore receiver;
    std::shared_ptr<ferrovel::testing::FakeUdpFlow> flow = std::make_shared<ferrovel::testing::FakeUdpFlow>(
        ferrovel::platform::NetworkEndpoint::hostPort("10.0.0.2", 6000),
        ferrovel::platform::NetworkParameters::udp());
    std::vector<Bytes> datagrams;

    Pair() {
        auto offer = ferrovel::SessionKeyNegotiation::makeOffer();
        auto accepted = ferrovel::SessionKeyNegotiation::accept(
            offer.message.as<ferrovel::control::SessionKeyOffer>()->ephPublicKey);
        auto completed = ferrovel::SessionKeyNegotiation::complete(
            offer.privateKey, accepted.message.as<ferrovel::control::SessionKeyAccept>()->ephPublicKey);
        sender.installOffererKeys(completed.keys, completed.reliableFastKeys);
        receiver.installResponderKeys(accepted.keys, accepted.reliableFastKeys);
        receiver.peerID = "peer";
        receiver.controlledBy = "peer";
        receiver.noteInboundMotionFlow(flow, 0);
        for (uint64_t seq = 1; seq <= kRing; ++seq) {
            ferrovel::MotionFrame frame{sender.motionEpoch, seq, 0, 256, 256, seq * 1'000'000, motionEvent()};
            Bytes plain{ferrovel::SealedDatagramKind::motion};
            auto encoded = frame.encode();
            plain.insert(plain.end(), encoded.begin(), encoded.end());
            datagrams.push_back(sender.sealer->seal(plain, sender.motionEpoch, seq));
        }
    }
    // The receive state back to before the first datagram, so the ring can be replayed.
    void rewind() {
        receiver.receiveGate = {};
        receiver.motionReplayWindow = {};
        receiver.motionLatency = {};
        receiver.lastMotionInjectNanos = 0;
    }
};

void BM_OpenMotionDatagramInSession(benchmark::State& state) {
    Pair pair;
    size_t i = 0;
    uint64_t injected = 0;
    for (auto _ : state) {
        if (i == kRing) {
            state.PauseTiming();
            pair.rewind();
            i = 0;
            state.ResumeTiming();
        }
        auto outcome = pair.receiver.openMotionDatagram(pair.datagrams[i], pair.flow, (i + 1) * 1'000'000 + 500);
        injected += outcome.kind == PeerSessionCore::MotionDatagramOutcome::Kind::inject;
        benchmark::DoNotOptimize(outcome);
        ++i;
    }
    if (injected != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a datagram was not injected");
}
BENCHMARK(BM_OpenMotionDatagramInSession);

void BM_MotionOpenerAlone(benchmark::State& state) {
    Pair pair;
    size_t i = 0;
    for (auto _ : state) {
        if (i == kRing)
            i = 0;
        auto opened = pair.receiver.opener->open(pair.datagrams[i]);
        benchmark::DoNotOptimize(opened);
        ++i;
    }
}
BENCHMARK(BM_MotionOpenerAlone);

}  // namespace
