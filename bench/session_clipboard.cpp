// Time from PeerSession::sendClipboardBundle on one Mac to the clipboard callback of the peer's
// manager, for 1 KiB of plain text to a peer without rich clipboard text (so it travels as one
// clipboardUpdate), over a pinned TLS 1.3 control channel on 127.0.0.1.
// The baseline, BM_RawTlsRoundTrip, sends the same 1 KiB frame over the same kind of pinned TLS
// connection of our own network layer and waits for the peer to echo it back: no sessions, no
// control message encoding or decoding.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "bench/RawTlsRoundTrip.h"

namespace {

using namespace ferrovel;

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

}  // namespace
