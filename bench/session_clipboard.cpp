// Time from PeerSession::sendClipboardBundle on one Mac to the clipboard callback of the peer's
// manager, for 1 KiB of plain text to a peer without rich clipboard text (so it travels as one
// clipboardUpdate), over a pinned TLS 1.3 control channel on 127.0.0.1.
// The baseline, BM_RawTlsRoundTrip, sends the same 1 KiB frame over the same kind of pinned TLS
// connection of our own network layer and waits for the peer to echo it back: no sessions, no
// control message encoding or decoding.
// BM_BridgeHookToPeerWrite goes the whole way through two clipboard bridges over their managers:
// from the moment the change hook's delivery reaches A's bridge (its poll tick) to the write on B's
// pasteboard, for 1 KiB of text, p50 and p99. The hook holds each change back for its debounce
// first; BM_ChangeHookDebounce measures that wait apart, from a pasteboard change to the hook's
// delivery. Goal: the bridge path under 5 ms on loopback, the debounce on top.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/Clipboard/PasteboardChangeObserver.h"
#include "FerrovelApp/tests/ClipboardBridgePair.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "bench/LatencyReport.h"
#include "bench/RawTlsRoundTrip.h"

namespace {

using namespace ferrovel;
using Clock = std::chrono::steady_clock;

constexpr size_t kTextBytes = 1024;

// Counts deliveries and lets the benchmark wait for the next one.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    void note() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    void waitFor(uint64_t target) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count >= target; });
    }
};

std::shared_ptr<PeerSession> makeSession(const std::string& self, const std::string& peer,
                                         const std::shared_ptr<platform::DispatchQueueFactory>& queues,
                                         std::shared_ptr<sessiontest::RecordingOwner>& owner) {
    SessionConfig config;
    config.selfMachineID = self;
    auto clock = queues->clock();
    config.now = [clock] { return clock->uptimeNanos(); };
    config.queues = queues;
    owner = std::make_shared<sessiontest::RecordingOwner>(std::move(config));
    auto session = PeerSession::make(peer, PeerSession::Origin::inboundSession(TLSFingerprint{}),
                                     DeviceRole::host, nullptr, owner);
    session->withLock([](PeerSession::Core& core) {
        core.phase = PeerSessionPhase::session;
        core.peerCapabilities = CapabilityFlags::clipboard;
    });
    return session;
}

void BM_SessionClipboardUpdate(benchmark::State& state) {
    auto sessionQueues = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    std::shared_ptr<sessiontest::RecordingOwner> ownerA, ownerB;
    auto sender = makeSession("machine-a", "machine-b", sessionQueues, ownerA);
    auto receiver = makeSession("machine-b", "machine-a", sessionQueues, ownerB);
    Arrivals arrivals;
    {
        nettest::PinnedLoopback loopback(2);
        std::mutex acceptedMutex;
        std::shared_ptr<ControlChannel> accepted;
        std::weak_ptr<PeerSession> weakReceiver = receiver;
        const uint16_t port =
            loopback.listen([&](const SessionPurposeHeader&, std::shared_ptr<platform::Connection> connection,
                                std::shared_ptr<platform::DispatchQueue> queue) {
                auto channel = ControlChannel::make(connection, queue);
                channel->startAdopted([weakReceiver, &arrivals](const ControlMessage& message) {
                    auto session = weakReceiver.lock();
                    if (auto* update = message.as<control::ClipboardUpdate>(); session && update) {
                        session->handleClipboardUpdate(*update);
                        arrivals.note();
                    }
                });
                std::lock_guard lock(acceptedMutex);
                accepted = channel;
            });
        auto channel = ControlChannel::make(loopback.dial(port), loopback.queues());
        channel->start([](const ControlMessage&) {});
        channel->sendPurpose(SessionPurpose::control, 1);
        sender->withLock([&](PeerSession::Core& core) { core.control = channel; });

        std::string text(kTextBytes, 'x');
        ClipboardRepresentationBundle bundle(
            {ClipboardRepresentation{ClipboardTextUTI::plainText, Bytes(text.begin(), text.end())}});
        ClipboardBundleRoute route{ClipboardBundleRoute::Kind::inlineMessage, bundle};
        uint64_t sequence = 0;
        for (auto _ : state) {
            ++sequence;
            if (!sender->sendClipboardBundle(sequence, bundle, route, ClipboardDirection::twoWay, std::nullopt))
                state.SkipWithError("the bundle was not sent");
            arrivals.waitFor(sequence);
        }
        if (ownerB->delivered().size() != sequence)
            state.SkipWithError("the peer's manager missed an update");
        channel->cancel();
        std::lock_guard lock(acceptedMutex);
        if (accepted)
            accepted->cancel();
        loopback.shutDown();
    }
    // The sessions and their owners hold the pool too, and a tick still running holds its session:
    // the pool's threads are joined here, before the sessions go, not by whoever lets go last.
    sessionQueues->shutDown();
    sender.reset();
    receiver.reset();
    sessionQueues.reset();
}
BENCHMARK(BM_SessionClipboardUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawTlsRoundTrip(benchmark::State& state) {
    bench::rawTlsRoundTrip(state, kTextBytes);
}
BENCHMARK(BM_RawTlsRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgeHookToPeerWrite(benchmark::State& state) {
    cliptest::ClipboardBridgePair pair;
    if (!pair.linkUp()) {
        state.SkipWithError("the managers did not link");
        return;
    }
    auto& a = pair.sides[0];
    auto& b = pair.sides[1];
    // B's pasteboard reports each write on the main queue, where the bridge writes it.
    Clock::time_point written;
    int64_t writes = 0;
    b.pb->setChangeHandler([&] {
        written = Clock::now();
        ++writes;
    });
    std::vector<double> micros;
    uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        std::string text = std::to_string(round) + ":";
        text.resize(kTextBytes, 'x');
        a.pb->copyFromElsewhere(
            {{{platform::PasteboardType::plainText, platform::PasteboardBytes(text.begin(), text.end())}},
             {},
             nullptr});
        const int64_t before = writes;
        const auto start = Clock::now();
        a.bridge->pollTick();
        if (!pair.pumpUntil(
                [&] { return writes > before && b.pb->string(platform::PasteboardType::plainText) == text; },
                std::chrono::seconds(10))) {
            state.SkipWithError("the text did not reach B");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(written - start).count());
        // B looks once, so its own write is behind it and nothing goes back.
        b.bridge->pollTick();
    }
    b.pb->setChangeHandler(nullptr);
    bench::reportLatencyMicros(state, micros);
}
BENCHMARK(BM_BridgeHookToPeerWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_ChangeHookDebounce(benchmark::State& state) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    {
        platform::InMemoryPasteboard pasteboard;
        auto observer = PasteboardChangeObserver::make(queues->mainQueue());
        Clock::time_point delivered;
        uint64_t deliveries = 0;
        observer->install(pasteboard, [&] {
            delivered = Clock::now();
            ++deliveries;
        });
        std::vector<double> micros;
        for (auto _ : state) {
            const uint64_t before = deliveries;
            const auto start = Clock::now();
            pasteboard.copyFromElsewhere({{{platform::PasteboardType::plainText, {'x'}}}, {}, nullptr});
            while (deliveries == before)
                queues->drainMainQueue();
            micros.push_back(std::chrono::duration<double, std::micro>(delivered - start).count());
        }
        bench::reportLatencyMicros(state, micros);
    }
    queues->shutDown();
}
BENCHMARK(BM_ChangeHookDebounce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
