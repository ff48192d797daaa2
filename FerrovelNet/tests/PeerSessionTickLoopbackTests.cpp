// The periodic tick seen from outside, over real TLS and UDP on loopback with the manual clock: a link
// that goes silent without closing, heartbeats and the network context as the peer receives them,
// a control dial that never becomes ready, the controller hold across a cut, and total UDP loss after
// UDP was proven. The secondary path's watchdog runs on the session's own timer over fake flows,
// since this machine has no peer-to-peer interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PeerSessionMotionRig.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "FerrovelNet/tests/PeerSessionRelayedLink.h"
#include "FerrovelNet/tests/PeerSessionRoutedNetwork.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"
#include "testsupport/LossyUdpRelay.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;
using ferrovel::nanoseconds::second;

using sessiontest::linesWith;
using sessiontest::MotionRig;
using sessiontest::RecordingSink;
using sessiontest::RelayedLink;
using sessiontest::TwoMacHarness;
using testing::FakeNetwork;

constexpr uint64_t tick = PeerSession::tickIntervalNanos;

Bytes pointerMoved(int32_t dx) {
    platform::InputEvent event(platform::InputEventType::mouseMoved);
    event.setIntegerField(platform::InputEventField::mouseDeltaX, dx);
    event.setIntegerField(platform::InputEventField::mouseDeltaY, 0);
    return EventCodec::encode(event);
}

TEST(PeerSessionTickLoopback, ASilentLinkLivesUntilItsWindowThenIsDeclaredDeadAndRedialed) {
    struct Row {
        const char* name;
        bool aDrivesB;
        uint64_t windowA;  // Mac A's window: idle, or driving Mac B
        uint64_t windowB;  // Mac B's window: idle, or with Mac A as its controller
    };
    const Row rows[] = {
        {"idle link", false, 10 * second, 10 * second},
        {"Mac A drives Mac B", true, 8 * second, 5 * second},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No datagram crosses, so only what the relay forwards counts as heard.
        RelayedLink link(true);
        ASSERT_TRUE(link.establish());
        if (row.aDrivesB) {
            ASSERT_TRUE(link.drive());
        }
        uint64_t heard = link.syncOnTick();
        ASSERT_EQ(link.core(link.dialer).lastInboundNanos, heard);
        ASSERT_EQ(link.core(link.inbound).lastInboundNanos, heard);
        auto sessionID = link.core(link.dialer).sessionID;
        auto dials = link.harness.a.owner->dialsStarted();
        link.tcp->pause();

        std::set<uint64_t> checkpoints{row.windowA - 100 * ms, row.windowA, row.windowB - 100 * ms,
                                       row.windowB};
        for (uint64_t silence : checkpoints) {
            link.advanceTo(heard + silence);
            for (auto [side, session, window] : {std::tuple{"Mac A", link.dialer, row.windowA},
                                                 std::tuple{"Mac B", link.inbound, row.windowB}}) {
                bool dead = silence >= window;
                auto c = link.core(session);
                EXPECT_EQ(c.sessionControlEstablished(), !dead) << side << " after " << silence / ms << " ms";
                if (!dead) {
                    EXPECT_EQ(c.lastInboundNanos, heard) << side;
                }
            }
        }
        EXPECT_EQ(linesWith(link.log, "heartbeat-absence liveness timeout — link declared dead"), 2u);
        EXPECT_TRUE(link.log.contains("channel lost on inbound responder — awaiting peer re-dial"));

        // The relay forwards again: Mac A redials after its back-off and both are ready under a new ID.
        link.tcp->resume();
        ASSERT_TRUE(link.redial());
        ASSERT_TRUE(link.bothReady());
        EXPECT_GE(link.harness.a.owner->dialsStarted(), dials + 1);
        EXPECT_NE(link.core(link.dialer).sessionID, sessionID);
        EXPECT_EQ(link.harness.b.owner->session(link.harness.a.machineID), link.inbound);
    }
}

TEST(PeerSessionTickLoopback, HeartbeatsFollowTheCadenceAndTheNetworkContextGoesOncePerChange) {
    RelayedLink link(true);
    auto& a = link.harness.a;
    auto& b = link.harness.b;
    b.owner->capabilities = CapabilityFlags::networkContext;  // Mac B takes Mac A's network context
    a.owner->setNetworkContext({NetworkLinkKind::wifi, "Home"});
    ASSERT_TRUE(link.establish());
    link.syncOnTick();

    // The heartbeats Mac B receives from Mac A over the next ticks, as the times of the ticks that sent
    // them (each step holds one tick and waits until what it sent has arrived).
    auto heartbeatsOver = [&](int ticks) {
        std::vector<uint64_t> at;
        for (int i = 0; i < ticks; ++i) {
            int before = b.owner->heartbeatsFrom(a.machineID);
            link.harness.manual->advance(tick);
            EXPECT_TRUE(link.sync());
            for (int n = b.owner->heartbeatsFrom(a.machineID); n > before; --n)
                at.push_back(link.lastTick());
        }
        return at;
    };
    auto gaps = [](const std::vector<uint64_t>& at) {
        std::vector<uint64_t> out;
        for (size_t i = 1; i < at.size(); ++i)
            out.push_back(at[i] - at[i - 1]);
        return out;
    };

    // Idle: every 2 s; the context goes with the first heartbeat and not again while unchanged.
    EXPECT_EQ(b.owner->networkContextsFrom(a.machineID), 0);
    auto idle = heartbeatsOver(28);
    ASSERT_GE(idle.size(), 3u);
    EXPECT_EQ(gaps(idle), std::vector<uint64_t>(idle.size() - 1, 2 * second));
    const int contexts = 1;
    EXPECT_EQ(b.owner->networkContextsFrom(a.machineID), contexts);

    // The link becomes active between two ticks: a heartbeat on the very next tick, then one per tick.
    link.harness.manual->advance(100 * ms);
    uint64_t activeAt = link.now();
    ASSERT_TRUE(link.drive());
    auto active = heartbeatsOver(12);
    ASSERT_EQ(active.size(), 12u);
    EXPECT_EQ(active.front() - activeAt, tick - 100 * ms);
    EXPECT_EQ(gaps(active), std::vector<uint64_t>(11, tick));

    // A new context goes once, with the next heartbeat.
    a.owner->setNetworkContext({NetworkLinkKind::ethernet, std::nullopt});
    heartbeatsOver(8);
    EXPECT_EQ(b.owner->networkContextsFrom(a.machineID), contexts + 1);

    // Idle again: one heartbeat on the first idle tick, then every 2 s.
    link.dialer->applyControlInput(ControlInput::edgeExit(), false, ControlFeedOrigin::ordinary());
    ASSERT_TRUE(link.harness.pumpUntil([&] { return !link.core(link.inbound).controlledBy; }));
    uint64_t idleAt = link.now();
    auto idleAgain = heartbeatsOver(20);
    ASSERT_GE(idleAgain.size(), 2u);
    EXPECT_LE(idleAgain.front() - idleAt, tick);
    EXPECT_EQ(gaps(idleAgain), std::vector<uint64_t>(idleAgain.size() - 1, 2 * second));
    EXPECT_EQ(b.owner->networkContextsFrom(a.machineID), contexts + 1);
}

TEST(PeerSessionTickLoopback, ADialNeverReadyRetriesOnceAtTheAdvertisedAddressThenGoesToTheReconnectPolicy) {
    struct Row {
        const char* name;
        bool advertised;
    };
    for (const auto& row :
         {Row{"the peer advertised an address", true}, Row{"no advertised address", false}}) {
        SCOPED_TRACE(row.name);
        platform::LogCapture log;
        // Outlives the harness, so no connection through it is cut while the harness shuts down.
        std::unique_ptr<testsupport::TcpRelay> heldReliable;
        TwoMacHarness harness;
        auto& a = harness.a;
        a.owner->setJitter(0);
        auto unreachable = std::make_shared<std::vector<std::string>>();
        // Mac A's TCP dials go where they were meant to, except the reliable-input dial of the link
        // that gets through at the end, which a test step below holds back.
        auto routed = std::make_shared<sessiontest::RoutedNetwork>(harness.network);
        a.owner->setUnreachableHandler(
            [unreachable](const std::string& peer) { unreachable->push_back(peer); });
        a.owner->editConfig([&](SessionConfig& config) { config.network = routed; });
        harness.listen(harness.b);
        // The advertised address answers TCP but never TLS until the relay forwards.
        testsupport::TcpRelay relay(harness.b.port());
        relay.pause();
        auto session = PeerSession::make(
            harness.b.machineID,
            PeerSession::Origin::outbound(platform::NetworkEndpoint::service("Mac B", "_ferrovel._tcp")),
            DeviceRole::host, nullptr, a.owner);
        auto advertised = platform::NetworkEndpoint::hostPort("127.0.0.1", relay.port());
        if (row.advertised)
            session->withLock([&](PeerSession::Core& core) { core.setDirectEndpoint(advertised); });
        a.owner->registerSession(session);
        session->start();
        harness.manual->runUntilIdle();
        const uint64_t dialedAt = harness.queues->clock()->uptimeNanos();
        auto advanceTo = [&](uint64_t at) {
            harness.manual->advance(at - harness.queues->clock()->uptimeNanos());
        };
        const char* neverReady = "dialed control connection never became ready";

        advanceTo(dialedAt + PeerSessionCore::controlDialTimeoutNanos - 100 * ms);
        EXPECT_FALSE(log.contains(neverReady));
        EXPECT_FALSE(log.contains("retrying at its advertised address"));
        advanceTo(dialedAt + PeerSessionCore::controlDialTimeoutNanos);
        if (!row.advertised) {
            EXPECT_TRUE(log.contains(
                "dialed control connection never became ready — no resolved address on the dial's path "
                "(Bonjour name unresolved, or the path never reported one) — abandoning it so the reconnect "
                "policy can re-dial"));
            EXPECT_EQ(*unreachable, std::vector<std::string>{harness.b.machineID});
            EXPECT_TRUE(log.contains("reconnecting pinned peer (attempt 0, next in 200ms)"));
            continue;
        }
        EXPECT_TRUE(
            log.contains("pairing: no resolved address for the Bonjour name — retrying at the address "
                         "the peer advertised"));
        EXPECT_TRUE(log.contains("pairing detail: advertised address: " + advertised.description()));
        EXPECT_TRUE(
            log.contains("dial saw no resolved address for the peer's Bonjour name — retrying at its "
                         "advertised address, which needs no mDNS and can cross a router"));
        EXPECT_FALSE(log.contains(neverReady));
        EXPECT_TRUE(unreachable->empty());

        // The retry reaches the advertised address: TCP connects, TLS never completes.
        harness.manual->advance(PeerSession::reconnectBaseNanos);
        const uint64_t retriedAt = harness.queues->clock()->uptimeNanos();
        ASSERT_TRUE(harness.pumpUntil([&] {
            auto conn = TwoMacHarness::snapshot(session).controlConn;
            return relay.acceptedCount() == 1 && conn && conn->remoteEndpoint().has_value();
        }));
        advanceTo(retriedAt + PeerSessionCore::controlDialTimeoutNanos - 100 * ms);
        EXPECT_FALSE(log.contains(neverReady));
        advanceTo(retriedAt + PeerSessionCore::controlDialTimeoutNanos + PeerSession::tickIntervalNanos);
        EXPECT_TRUE(
            log.contains("dialed control connection never became ready — resolved, but TCP/TLS never "
                         "completed — abandoning it so the reconnect policy can re-dial"));
        EXPECT_EQ(linesWith(log, "retrying at its advertised address"), 1u);
        EXPECT_TRUE(unreachable->empty());
        EXPECT_TRUE(log.contains("reconnecting pinned peer (attempt 1, next in 400ms)"));

        // The reconnect policy dials the advertised address again, which now gets through. Its control
        // and reliable-input connections are two TCP connections with no order between them at Mac B:
        // Mac A dials the second as soon as its own end of the first is up, so the second's purpose
        // header can reach Mac B first, and Mac B refuses it as belonging to no session (Mac A then
        // redials). So the reliable-input dial, still made to the advertised address, is held in a
        // paused relay until Mac B has adopted the control connection it belongs to.
        heldReliable = std::make_unique<testsupport::TcpRelay>(harness.b.port());
        heldReliable->pause();
        auto dialsAfterResume = std::make_shared<std::vector<platform::NetworkEndpoint>>();
        routed->routeTcp([dialsAfterResume, port = heldReliable->port()](const platform::NetworkEndpoint& to, size_t)
                             -> std::optional<platform::NetworkEndpoint> {
            dialsAfterResume->push_back(to);
            if (dialsAfterResume->size() != 2)
                return std::nullopt;
            return platform::NetworkEndpoint::hostPort("127.0.0.1", port);
        });
        relay.resume();
        harness.manual->advance(2 * PeerSession::reconnectBaseNanos);
        std::shared_ptr<PeerSession> inbound;
        ASSERT_TRUE(harness.pumpUntil([&] {
            inbound = harness.b.owner->session(a.machineID);
            return inbound && TwoMacHarness::snapshot(inbound).sessionControlEstablished() &&
                   TwoMacHarness::snapshot(inbound).sessionID == TwoMacHarness::snapshot(session).sessionID &&
                   heldReliable->acceptedCount() == 1;
        }));
        heldReliable->resume();
        ASSERT_TRUE(harness.pumpUntil([&] {
            return TwoMacHarness::snapshot(session).reliableChannelReady() &&
                   TwoMacHarness::snapshot(inbound).reliableChannelReady();
        }));
        EXPECT_EQ(*dialsAfterResume, (std::vector<platform::NetworkEndpoint>{advertised, advertised}));
        EXPECT_EQ(relay.acceptedCount(), 2u);  // the stuck retry, then control
        EXPECT_EQ(heldReliable->acceptedCount(), 1u);
        EXPECT_FALSE(log.contains("refusing stale connection"));
        EXPECT_EQ(linesWith(log, "retrying at its advertised address"), 1u);
    }
}

TEST(PeerSessionTickLoopback, AHeldControllerReclaimsOnlyWhenTheLinkIsBackWithinTheHold) {
    for (bool back : {true, false}) {
        SCOPED_TRACE(back ? "the link is back at the first redial" : "the link stays down");
        RelayedLink link(true);
        ASSERT_TRUE(link.establish());
        ASSERT_TRUE(link.drive());
        if (!back)
            link.tcp->pause();
        link.tcp->cutAll();
        ASSERT_TRUE(link.harness.pumpUntil([&] {
            return link.log.contains(
                       "control channel lost while driving this peer — HOLDING the controller role across "
                       "the "
                       "blip") &&
                   !link.core(link.inbound).controlledBy;
        }));
        auto held = link.core(link.dialer);
        ASSERT_TRUE(held.controlHoldDeadlineNanos);
        const uint64_t deadline = *held.controlHoldDeadlineNanos;
        EXPECT_TRUE(held.controlOwnership.isRemote());

        if (back) {
            ASSERT_TRUE(link.redial());
            // The claim leaves as soon as Mac A declares input readiness, not at a later tick: the peer
            // drops Mac A's input until the claim arrives.
            uint64_t readyAt = 0;
            ASSERT_TRUE(link.harness.pumpUntil([&] {
                if (!link.core(link.dialer).inputReady())
                    return false;
                readyAt = link.now();
                return true;
            }));
            EXPECT_FALSE(link.core(link.dialer).controlHoldDeadlineNanos);
            ASSERT_TRUE(link.bothReady());
            ASSERT_TRUE(link.harness.pumpUntil(
                [&] { return link.core(link.inbound).controlledBy == link.harness.a.machineID; }));
            EXPECT_LT(readyAt, deadline);
            EXPECT_TRUE(link.log.contains("controller hold resumed — re-claimed the peer after the blip"));
            EXPECT_FALSE(link.core(link.dialer).controlHoldDeadlineNanos);
            EXPECT_TRUE(link.core(link.dialer).controlOwnership.isRemote());
            link.advanceTo(deadline + tick);
            EXPECT_FALSE(link.log.contains("controller hold ended without recovery"));
            continue;
        }
        link.advanceTo(deadline - 1);
        EXPECT_FALSE(link.log.contains("controller hold ended without recovery"));
        EXPECT_TRUE(link.core(link.dialer).controlOwnership.isRemote());
        link.advanceTo(deadline + tick - 1);
        EXPECT_TRUE(
            link.log.contains("controller hold ended without recovery (the link did not come back in time) — "
                              "bringing the cursor "
                              "home"));
        EXPECT_FALSE(link.core(link.dialer).controlOwnership.isRemote());
        EXPECT_FALSE(link.core(link.dialer).controlHoldDeadlineNanos);
        EXPECT_FALSE(link.log.contains("controller hold resumed"));
    }
}

TEST(PeerSessionTickLoopback, TotalUdpLossAfterUdpWasProvenReKeysAtSixSecondsAndReconnectsOnceAtSixteen) {
    RelayedLink link(false);
    ASSERT_TRUE(link.establish());
    ASSERT_TRUE(link.drive());
    // The claim starts a fresh motion stream whose path is proven again: its probes are answered over
    // real UDP while the clock moves in small steps, however long that takes on a loaded machine.
    ASSERT_TRUE(link.harness.pumpUntil([&] {
        link.harness.manual->advance(5 * ms);
        return link.core(link.dialer).motionUdpReady;
    }));
    int dx = 0;
    // One pointer movement from Mac A before each tick, the tick, and both sides synced.
    // The frame's write completes before the clock moves, so the session measures no drain delay
    // that only the test's pace made.
    auto move = [&] {
        link.dialer->sendOutgoingInput(pointerMoved(++dx), false);
        return link.harness.pumpUntil([&] { return !link.core(link.dialer).reliableSendInFlight; });
    };
    auto moveAndTick = [&] {
        if (!move())
            return false;
        link.harness.manual->advance(tick);
        return link.sync();
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(moveAndTick());
    EXPECT_GT(link.core(link.dialer).motionStats.sentUDP, 0u);
    EXPECT_TRUE(link.core(link.dialer).motionUdpReady);

    // Every datagram is lost from now on: the acknowledgements lapse and motion falls back to TLS.
    const char* switched = "Motion switched UDP→TCP (fallback) peer=machine-b udpEverProven=true";
    const size_t switchesBefore = linesWith(link.log, switched);
    link.udp->lost = true;
    for (int i = 0; i < 20 && linesWith(link.log, switched) == switchesBefore; ++i)
        ASSERT_TRUE(moveAndTick());
    ASSERT_EQ(linesWith(link.log, switched), switchesBefore + 1);
    const uint64_t fallbackAt = link.now();
    EXPECT_FALSE(link.core(link.dialer).motionUdpReady);

    const char* rekeyed =
        "motion fallback watchdog: motion stuck on the TCP fallback for 6.0s of ACTIVE motion";
    const char* reconnecting =
        "motion fallback watchdog: re-key did NOT restore a proven UDP path — motion has "
        "been on the TCP fallback for 16.0s of ACTIVE motion. Driving ONE reconnect";
    // Each tick with motion on the fallback counts its 250 ms: the re-key at the first tick past 6 s.
    while (link.now() - fallbackAt < 6 * second - tick) {
        ASSERT_TRUE(moveAndTick());
        ASSERT_FALSE(link.log.contains("motion fallback watchdog")) << (link.now() - fallbackAt) / ms;
    }
    ASSERT_TRUE(moveAndTick());
    EXPECT_EQ(linesWith(link.log, rekeyed), 1u);
    EXPECT_EQ(link.core(link.dialer).motionFallbackEscalations, 1);
    EXPECT_TRUE(link.core(link.dialer).sealer);  // a keyed side keeps its keys and re-advertises

    // The reconnect at the first tick past 16 s.
    while (link.now() - fallbackAt < 16 * second - tick) {
        ASSERT_TRUE(moveAndTick());
        ASSERT_FALSE(link.log.contains(reconnecting)) << (link.now() - fallbackAt) / ms;
    }
    auto dials = link.harness.a.owner->dialsStarted();
    ASSERT_TRUE(move());
    link.harness.manual->advance(tick);
    EXPECT_EQ(linesWith(link.log, reconnecting), 1u);
    EXPECT_EQ(link.core(link.dialer).motionFallbackEscalations, 2);

    // Back after the redial, still without UDP: the ladder stays exhausted.
    ASSERT_TRUE(link.redial(dials));
    ASSERT_TRUE(link.bothReady());
    EXPECT_GE(link.harness.a.owner->dialsStarted(), dials + 1);
    // The held role resumes at the next tick: Mac B has Mac A as its controller again.
    ASSERT_TRUE(moveAndTick());
    EXPECT_EQ(link.core(link.inbound).controlledBy, link.harness.a.machineID);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(moveAndTick());
    EXPECT_GT(link.core(link.dialer).motionStats.udpFallback, 0u);
    EXPECT_FALSE(link.core(link.dialer).motionUdpReady);
    EXPECT_EQ(linesWith(link.log, "motion fallback watchdog"), 2u);
    EXPECT_EQ(link.core(link.dialer).motionFallbackEscalations, 2);

    // UDP gets through again: proven at the next probes, and the ladder starts over.
    link.udp->lost = false;
    for (int i = 0; i < 12 && !link.core(link.dialer).motionUdpReady; ++i)
        ASSERT_TRUE(moveAndTick());
    EXPECT_TRUE(link.core(link.dialer).motionUdpReady);
    EXPECT_EQ(link.core(link.dialer).motionFallbackEscalations, 0);
}

// Restores the process-wide dual-path switch.
struct DualPathMotionSwitch {
    bool saved = NetworkPathPreference::dualPathMotion();
    explicit DualPathMotionSwitch(bool on) { NetworkPathPreference::setDualPathMotion(on); }
    void set(bool on) { NetworkPathPreference::setDualPathMotion(on); }
    ~DualPathMotionSwitch() { NetworkPathPreference::setDualPathMotion(saved); }
};

TEST(PeerSessionSecondaryWatchdog,
     TheTimerRedialsAWedgedSecondaryWithBackOffUntilAnAckAndDropsItWhenSwitchedOff) {
    DualPathMotionSwitch dualPath(true);
    platform::LogCapture log;
    auto network = std::make_shared<FakeNetwork>();
    MotionRig rig(network, "A1", "B2");
    *rig.a.awdlHost = "fe80::5";
    rig.a.session->sendSessionKeyOffer();
    rig.relay();
    ASSERT_TRUE(rig.a.core().sealer);
    rig.a.session->handleMotionEndpoint({7001, std::string("fe80::1")});
    auto clock = rig.manual->clock();
    auto now = [&] { return clock->uptimeNanos(); };
    const auto secondaryEndpoint = platform::NetworkEndpoint::hostPort("fe80::1%awdl0", 7001);
    auto secondaries = [&] {
        std::vector<std::shared_ptr<testing::FakeUdpFlow>> out;
        for (auto& flow : network->flows)
            if (flow->endpoint() == secondaryEndpoint)
                out.push_back(flow);
        return out;
    };
    ASSERT_EQ(secondaries().size(), 1u);

    // Ticks until `limit`; the seconds after `from` at which a fresh secondary was dialled.
    auto redialsUntil = [&](uint64_t from, uint64_t limit, size_t stopAfter) {
        std::vector<uint64_t> at;
        while (now() < limit && at.size() < stopAfter) {
            auto before = secondaries().size();
            rig.advance(tick);
            if (secondaries().size() > before)
                at.push_back((now() - from) / second);
        }
        return at;
    };

    // Never ready: re-dialled 10 s in, then 20, 40, 80, 160 and 300 s apart.
    const uint64_t dialled = now();
    auto redials = redialsUntil(dialled, dialled + 1000 * second, 6);
    EXPECT_EQ(redials, (std::vector<uint64_t>{10, 30, 70, 150, 310, 610}));
    EXPECT_EQ(linesWith(log,
                        "motion secondary watchdog re-dial: prior P2P secondary wedged !ready — dialed fresh "
                        "channel peerPort=7001"),
              6u);
    EXPECT_EQ(rig.a.core().motionSecondaryRedialFailStreak, 6);
    for (size_t i = 0; i + 1 < secondaries().size(); ++i)
        EXPECT_EQ(secondaries()[i]->cancelCount, 1);

    // The newest flow comes up and its probe is acknowledged: the streak starts over.
    auto current = secondaries().back();
    current->setState(platform::NetworkState::ready());
    for (int i = 0; i < 8 && rig.a.core().udpSecondaryProbeToken == 0; ++i)
        rig.advance(tick);
    auto token = rig.a.core().udpSecondaryProbeToken;
    ASSERT_NE(token, 0u);
    rig.a.session->handleUdpProbeAck({token});
    rig.advance(tick);
    EXPECT_EQ(rig.a.core().motionSecondaryRedialFailStreak, 0);

    // It wedges again: re-dialled 10 s later, then 20 s after that.
    current->setState(platform::NetworkState::waiting(std::make_error_code(std::errc::network_unreachable)));
    rig.manual->runUntilIdle();
    const uint64_t wedged = now();
    redials = redialsUntil(wedged, wedged + 100 * second, 2);
    ASSERT_EQ(redials.size(), 2u);
    EXPECT_LE(redials[0], 10u);
    EXPECT_GE(redials[0], 9u);
    EXPECT_EQ(redials[1] - redials[0], 20u);

    // Dual-path motion switched off: the next tick drops the secondary; nothing is dialled while off.
    current = secondaries().back();
    dualPath.set(false);
    rig.advance(tick);
    EXPECT_EQ(current->cancelCount, 1);
    EXPECT_FALSE(rig.a.core().motionSecondary);
    EXPECT_TRUE(
        log.contains("dual-path motion switched off: dropped the live P2P secondary, motion continues on "
                     "the primary"));
    auto count = secondaries().size();
    redialsUntil(now(), now() + 400 * second, 1);
    EXPECT_EQ(secondaries().size(), count);
    // Switched on again, the stored peer address is dialled at the next due tick.
    dualPath.set(true);
    EXPECT_EQ(redialsUntil(now(), now() + 20 * second, 1).size(), 1u);
}

// An unpinned pairing attempt ends at its lifetime unless its pin is being written right then.
TEST(PeerSessionTickLoopback, AnUnpinnedPairingIsRetiredAtItsLifetime) {
    auto registry = UnpinnedPairingRegistry::make();
    for (bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "pin write in flight" : "nothing in flight");
        PeerSessionCore core;
        core.phase = PeerSessionPhase::pairing;
        core.unpinnedPairingAttempt = registry->beginInbound(1 * second);
        core.pairingStep = writing ? PairingStep::pinningPeerConfirmed : PairingStep::bothConfirmed;
        PeerSessionCore::TickInputs inputs;
        inputs.nowNanos = 1 * second + registry->lifetimeNanos() - 1;
        EXPECT_FALSE(core.tickOutcome(inputs)->pairingExpired);
        inputs.nowNanos += 1;
        auto outcome = core.tickOutcome(inputs);
        EXPECT_EQ(outcome->pairingExpired, !writing);
        EXPECT_EQ(core.phase, writing ? PeerSessionPhase::pairing : PeerSessionPhase::idle);
        EXPECT_EQ(core.unpinnedPairingAttempt != nullptr, writing);
        EXPECT_EQ(core.localSasConfirmed() || core.peerSasConfirmed(), writing);
        EXPECT_EQ(core.pinVerifiedReconnectStarted(), !writing);
    }
    EXPECT_EQ(registry->recordCount(), 0u);
}

}  // namespace
}  // namespace ferrovel
