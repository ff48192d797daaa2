// Input from a driving session to its peer over real loopback TLS, with the reliable-input
// connection running through a slow TCP relay and every motion datagram lost, so the UDP path is
// never proven and pointer motion rides the TLS fallback beside the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "FerrovelNet/tests/PeerSessionRoutedNetwork.h"
#include "testsupport/LossyUdpRelay.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

namespace input = sessiontest::input;
using sessiontest::TwoMacHarness;

struct PeerSessionSlowRelay : ::testing::Test {
    // The relays outlive the harness, so no connection through them is cut while it shuts down.
    std::unique_ptr<testsupport::TcpRelay> reliableRelay;
    sessiontest::DroppedUdp droppedUdp;
    TwoMacHarness harness;
    std::shared_ptr<sessiontest::RecordingSink> sink = std::make_shared<sessiontest::RecordingSink>();
    std::shared_ptr<PeerSession> dialer;
    std::shared_ptr<PeerSession> inbound;

    // Mac A dials Mac B: its control connection goes straight to B's listener, every later TCP dial
    // (the reliable-input connection) through the relay, and its motion datagrams into relays that
    // drop them all.
    void establish() {
        sink->transitionFor = [](const Bytes& event) { return input::heldTransition(event); };
        harness.b.owner->setSink(sink);
        harness.listen(harness.b);
        reliableRelay = std::make_unique<testsupport::TcpRelay>(harness.b.port());
        auto routed = std::make_shared<sessiontest::RoutedNetwork>(harness.network);
        routed->routeTcp([port = reliableRelay->port()](const platform::NetworkEndpoint&, size_t index)
                             -> std::optional<platform::NetworkEndpoint> {
            if (index == 0)
                return std::nullopt;
            return platform::NetworkEndpoint::hostPort("127.0.0.1", port);
        });
        routed->routeUdp(droppedUdp.route());
        harness.a.owner->editConfig([&](SessionConfig& config) { config.network = routed; });

        dialer = harness.dial(harness.a, harness.b);
        // Virtual time stands still while the sockets work, so no time-out can pass during the
        // handshakes however slowly they run; it moves once, past the wait for UDP.
        ASSERT_TRUE(harness.pumpUntil([&] {
            inbound = harness.b.owner->session(harness.a.machineID);
            auto readyOrWaiting = [](const std::shared_ptr<PeerSession>& session) {
                auto core = TwoMacHarness::snapshot(session);
                return core.inputReady() || core.inputReadyUdpWaitPending();
            };
            return inbound && readyOrWaiting(dialer) && readyOrWaiting(inbound);
        }));
        harness.manual->advance(PeerSession::udpWaitNanos);
        // Key installation starts a fresh motion stream and admission gate, so the stream waits for it.
        ASSERT_TRUE(harness.pumpUntil([&] {
            auto keyedAndReady = [](const std::shared_ptr<PeerSession>& session) {
                auto core = TwoMacHarness::snapshot(session);
                return core.inputReady() && core.sealer.has_value();
            };
            return keyedAndReady(dialer) && keyedAndReady(inbound);
        }));
        ASSERT_EQ(reliableRelay->acceptedCount(), 1u);
        dialer->withLock([](PeerSession::Core& core) {
            core.controlOwnership.handle(ControlInput::edgeCross(Point{0, 0}));
        });
        inbound->withLock([&](PeerSession::Core& core) { core.controlledBy = harness.a.machineID; });
        // From here on the reliable connection trickles: small pieces with a pause after each.
        reliableRelay->setChunk(48, std::chrono::milliseconds(1));
    }
};

TEST_F(PeerSessionSlowRelay, AStreamOfInputReachesThePeerOnceInOrderWithNoKeyWaitingInTheGate) {
    establish();
    if (HasFatalFailure())
        return;

    // Keys pressed and released, clicks and scroll phases, each between bursts of motion; a burst is
    // sent without giving the queues a turn, so frames pile up behind the one in flight.
    std::vector<Bytes> script;
    for (uint8_t code = 1; code <= 10; ++code) {
        script.push_back(input::key(code, true));
        script.push_back(input::key(code, false));
        if (code % 3 == 0) {
            script.push_back(input::click(0, true));
            script.push_back(input::click(0, false));
        }
        if (code % 4 == 0) {
            script.push_back(input::scroll(true));
            script.push_back(input::scroll(false));
        }
    }
    size_t deepest = 0;
    size_t bufferedAtReceiver = 0;
    auto sample = [&] {
        deepest = std::max(deepest, TwoMacHarness::snapshot(dialer).outgoing.size());
        bufferedAtReceiver =
            std::max(bufferedAtReceiver, TwoMacHarness::snapshot(inbound).reliableAdmissionGate.bufferedCount());
    };
    // Motion queued behind more than four frames is shed, so the stream opens with a move that leaves
    // at once.
    dialer->sendOutgoingInput(input::motion(3, 1), false);
    for (size_t i = 0; i < script.size(); ++i) {
        dialer->sendOutgoingInput(script[i], false);
        for (int m = 0; m < 3; ++m)
            dialer->sendOutgoingInput(input::motion(2, 1), false);
        sample();
        if (i % 5 == 4) {
            // The paced fallback and the queues get their turn; the relay is still trickling.
            harness.manual->advance(9 * ms);
            sample();
        }
    }
    harness.manual->advance(9 * ms);

    // Done when the sender holds nothing more and the receiver has admitted every number it sent.
    ASSERT_TRUE(harness.pumpUntil(
        [&] {
            sample();
            auto sent = TwoMacHarness::snapshot(dialer);
            auto received = TwoMacHarness::snapshot(inbound);
            return sent.outgoing.empty() && !sent.reliableSendInFlight && !sent.pendingFallbackEvent &&
                   received.reliableAdmissionGate.nextExpected == sent.reliableSendSeq + 1;
        },
        std::chrono::seconds(30)));

    auto sent = TwoMacHarness::snapshot(dialer);
    auto received = TwoMacHarness::snapshot(inbound);
    EXPECT_GE(deepest, 5u);
    EXPECT_EQ(bufferedAtReceiver, 0u);
    EXPECT_EQ(received.reliableAdmissionGate.bufferedCount(), 0u);
    // UDP never proved itself: motion rode the fallback, numbered among the keys.
    EXPECT_FALSE(sent.motionUdpReady);
    EXPECT_GT(sent.motionStats.udpFallback, 0u);
    EXPECT_GT(reliableRelay->forwardedBytes(), 0u);

    std::vector<Bytes> nonMotion;
    size_t motionInjected = 0;
    size_t injected = 0;
    {
        std::lock_guard lock(sink->mutex);
        injected = sink->injected.size();
        for (auto& event : sink->injected) {
            if (EventCodec::isCompactMotion(event.event))
                ++motionInjected;
            else
                nonMotion.push_back(event.event);
        }
    }
    // Every numbered frame was applied exactly once, and the keys, clicks and scrolls in order.
    EXPECT_EQ(injected, sent.reliableSendSeq);
    EXPECT_EQ(nonMotion, script);
    EXPECT_GT(motionInjected, 0u);
    EXPECT_EQ(received.motionStats.injected, sent.reliableSendSeq);
    // Nothing is left held on the receiving Mac.
    EXPECT_TRUE(received.tracker.held[harness.a.machineID].empty());
    EXPECT_FALSE(received.tracker.scrollOpen.count(harness.a.machineID));
    EXPECT_FALSE(received.dragGuard.buttonDown);
}

}  // namespace
}  // namespace ferrovel
