#include <gtest/gtest.h>

#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "FerrovelNet/tests/PeerSessionMotionRig.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

using Action = PeerSessionCore::MotionFallbackAction;
using Transition = PeerSessionCore::MotionReadiness::Transition;
using sessiontest::countOf;
using sessiontest::MotionRig;
using testing::FakeNetwork;

// A keyed core with a primary and a secondary channel on fake flows.
struct ProbeRig {
    FakeNetwork network;
    platform::ManualDispatchQueueFactory queues;
    PeerSessionCore core;

    explicit ProbeRig(bool secondaryReady = false) {
        MotionKeys keys;
        core.installResponderKeys(keys, keys);
        core.motion = MotionDatagramChannel::make(network, platform::NetworkEndpoint::hostPort("10.0.0.2", 1),
                                                  false, "primary", queues);
        core.motionSecondary = MotionDatagramChannel::make(
            network, platform::NetworkEndpoint::hostPort("fe80::1%awdl0", 1), true, "secondary", queues);
        core.motionSecondary->start([](const Bytes&) {});
        if (secondaryReady) {
            network.flows[1]->setState(platform::NetworkState::ready());
            queues.runUntilIdle();
        }
    }
};

TEST(PeerSessionMotionPath, ProbesAreBuiltByAcknowledgementReadinessAndStaleness) {
    struct Row {
        bool primaryAcked, secondaryReady, secondaryAcked, stale;
        bool primaryProbe, secondaryProbe;
    };
    const Row rows[] = {
        {false, false, false, false, true, false}, {false, false, true, true, true, false},
        {false, true, false, false, true, true},   {false, true, true, false, true, false},
        {false, true, true, true, true, true},     {true, false, true, false, false, false},
        {true, false, false, true, true, false},   {true, true, false, false, false, true},
        {true, true, false, true, true, true},     {true, true, true, false, false, false},
        {true, true, true, true, true, true},
    };
    const uint64_t now = 10'000 * ms;
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.primaryAcked << row.secondaryReady << row.secondaryAcked
                                          << row.stale);
        ProbeRig rig(row.secondaryReady);
        auto& core = rig.core;
        core.udpProbeAcked = row.primaryAcked;
        core.udpSecondaryProbeAcked = row.secondaryAcked;
        core.udpProbeToken = row.primaryAcked ? 77 : 0;
        core.lastUdpKeepaliveNanos = now - (row.stale ? 700 * ms : 500 * ms);
        auto before = core.lastUdpKeepaliveNanos;
        auto probes = core.makeUDPProbes(now);
        EXPECT_EQ(probes.primaryDatagram.has_value(), row.primaryProbe);
        EXPECT_EQ(probes.secondaryDatagram.has_value(), row.secondaryProbe);
        bool any = row.primaryProbe || row.secondaryProbe;
        EXPECT_EQ(core.lastUdpKeepaliveNanos, any ? now : before);
        if (row.primaryProbe) {
            EXPECT_EQ(probes.primaryDatagram->size(), 37u);
            EXPECT_EQ(core.udpProbeSentNanos, now);
            if (row.primaryAcked) {
                EXPECT_EQ(core.udpProbeToken, 77u);  // keepalives reuse the token
            }
            EXPECT_NE(core.udpProbeToken, 0u);
        }
        if (row.secondaryProbe) {
            EXPECT_NE(core.udpSecondaryProbeToken, 0u);
        }
        EXPECT_EQ(core.motionSendSeq, uint64_t(row.primaryProbe) + uint64_t(row.secondaryProbe));
    }
    PeerSessionCore keyless;
    EXPECT_FALSE(keyless.makeUDPProbes(now).primary);
}

TEST(PeerSessionMotionPath, AcknowledgementsProveOnlyTheirOwnPath) {
    ProbeRig rig(true);
    auto& core = rig.core;
    core.makeUDPProbes(1000 * ms);
    auto primary = core.udpProbeToken;
    auto secondary = core.udpSecondaryProbeToken;
    EXPECT_FALSE(core.noteProbeAck(0, 1001 * ms));  // token 0 never matches
    EXPECT_FALSE(core.noteProbeAck(primary ^ secondary ^ 1, 1001 * ms));

    EXPECT_TRUE(core.noteProbeAck(secondary, 1003 * ms));
    EXPECT_TRUE(core.udpSecondaryProbeAcked);
    EXPECT_TRUE(core.motionSecondaryEverProven);
    EXPECT_FALSE(core.udpProbeAcked);
    auto readiness = core.evaluateMotionReadiness(1003 * ms);
    EXPECT_TRUE(core.motionUdpReady);
    EXPECT_TRUE(readiness.probe);  // the primary keeps being probed
    EXPECT_EQ(readiness.transition, Transition::becameReady);

    EXPECT_TRUE(core.noteProbeAck(primary, 1004 * ms));
    EXPECT_TRUE(core.noteProbeAck(primary, 1009 * ms));
    EXPECT_EQ(core.primaryAckNanos, 1009 * ms);
    ASSERT_EQ(core.motionStats.rttPrimaryWindow.size(), 1u);  // the second acknowledgement adds none
    EXPECT_EQ(core.motionStats.rttPrimaryWindow[0], 4 * ms);
    EXPECT_FALSE(core.evaluateMotionReadiness(1010 * ms).probe);
}

TEST(PeerSessionMotionPath, ReadinessDeclaresInputReadyAndSwitchesBackToTheFallback) {
    ProbeRig rig;
    auto& core = rig.core;
    core.phase = PeerSessionPhase::session;
    core.link = LinkState::reliableUp;
    core.udpRetryChecksRemaining = 4;
    core.motionCongestionThrottle = true;
    core.coalescer.setMinGapNanos(PeerSessionCore::congestedMotionGapNanos);
    core.udpProbeAcked = true;
    auto readiness = core.evaluateMotionReadiness(50 * ms);
    EXPECT_EQ(readiness.transition, Transition::becameReadyWithInputReady);
    EXPECT_EQ(readiness.measuredDelayNanos, 0u);
    EXPECT_TRUE(core.inputReady());
    EXPECT_TRUE(core.udpEverProven);
    EXPECT_EQ(core.inputReadyAtNanos, 50 * ms);
    EXPECT_EQ(core.motionStats.motionRetrySuccess, 1u);
    EXPECT_EQ(core.udpRetryChecksRemaining, 0);
    EXPECT_FALSE(core.motionCongestionThrottle);
    EXPECT_EQ(core.coalescer.minGapNanos(), PeerSessionCore::motionGapNanos);
    EXPECT_EQ(core.evaluateMotionReadiness(51 * ms).transition, Transition::none);

    // An acknowledgement 2.6 s old expires at the tick; the evaluation then falls back.
    core.primaryAckNanos = 100 * ms;
    auto rules = core.motionPathTickRules(2700 * ms, true);
    EXPECT_TRUE(rules.refreshAfterStale);
    EXPECT_FALSE(core.udpProbeAcked);
    EXPECT_EQ(core.udpProbeToken, 0u);
    core.motionStats.udpFallback = 12;
    readiness = core.evaluateMotionReadiness(2700 * ms);
    EXPECT_EQ(readiness.transition, Transition::switchedToFallback);
    EXPECT_TRUE(readiness.probe);
    EXPECT_EQ(core.lastFallbackCountSeen, 12u);
    // Losing the keys falls back without probing.
    core.udpProbeAcked = true;
    core.evaluateMotionReadiness(2800 * ms);
    core.sealer.reset();
    readiness = core.evaluateMotionReadiness(2900 * ms);
    EXPECT_EQ(readiness.transition, Transition::switchedToFallback);
    EXPECT_FALSE(readiness.probe);
}

// Runs 250 ms ticks with fallback motion in the ticks `active` picks; the actions by tick time.
std::vector<std::pair<uint64_t, Action>> runFallbackTicks(PeerSessionCore& core, uint64_t until,
                                                          const std::function<bool(int)>& active,
                                                          uint64_t step = 250 * ms) {
    std::vector<std::pair<uint64_t, Action>> actions;
    int tick = 0;
    for (uint64_t now = 1000 * ms; now <= until; now += step, ++tick) {
        if (active(tick))
            ++core.motionStats.udpFallback;
        auto rules = core.motionPathTickRules(now, true);
        if (rules.fallbackAction)
            actions.push_back({rules.fallbackActiveNanos, *rules.fallbackAction});
    }
    return actions;
}

TEST(PeerSessionMotionPath, TheFallbackWatchdogCountsOnlyActiveFallbackAfterUdpWasProven) {
    {
        PeerSessionCore core;
        core.udpEverProven = true;
        auto actions = runFallbackTicks(core, 60'000 * ms, [](int) { return true; });
        ASSERT_EQ(actions.size(), 2u);  // then nothing until UDP is ready again
        EXPECT_EQ(actions[0], (std::pair{6000 * ms, Action::rekey}));
        EXPECT_EQ(actions[1], (std::pair{16'000 * ms, Action::reconnect}));
    }
    {
        PeerSessionCore core;
        core.udpEverProven = true;
        uint64_t start = 1000 * ms;
        int rekeyTick = -1;
        for (int tick = 0; tick < 200 && rekeyTick < 0; ++tick) {
            if (tick % 2 == 0)
                ++core.motionStats.udpFallback;
            if (core.motionPathTickRules(start + tick * 250 * ms, true).fallbackAction)
                rekeyTick = tick;
        }
        EXPECT_NEAR(rekeyTick * 0.25, 12.0, 0.5);  // about 12 s with every other tick active
    }
    {
        PeerSessionCore core;
        core.udpEverProven = true;
        ++core.motionStats.udpFallback;
        core.motionPathTickRules(1000 * ms, true);
        ++core.motionStats.udpFallback;
        core.motionPathTickRules(3000 * ms, true);  // a 2 s gap adds 500 ms
        EXPECT_EQ(core.motionFallbackActiveNanos, 500 * ms);
        EXPECT_EQ(core.motionStats.fallbackActiveNanos, 500 * ms);
    }
    {
        PeerSessionCore never;
        EXPECT_TRUE(runFallbackTicks(never, 60'000 * ms, [](int) { return true; }).empty());
        EXPECT_GT(never.motionFallbackActiveNanos, 16'000 * ms);
    }
}

TEST(PeerSessionMotionPath, TheTickReprobesAnUnprovenPathEverySecondAndKeepsAliveEvery700ms) {
    ProbeRig rig;
    auto& core = rig.core;
    EXPECT_TRUE(core.motionPathTickRules(5000 * ms, true).udpReprobe);
    EXPECT_FALSE(core.motionPathTickRules(5900 * ms, true).udpReprobe);
    EXPECT_TRUE(core.motionPathTickRules(6000 * ms, true).udpReprobe);
    EXPECT_FALSE(core.motionPathTickRules(7000 * ms, false).udpReprobe);  // not live
    core.lastUdpKeepaliveNanos = 7000 * ms;
    EXPECT_FALSE(core.motionPathTickRules(7699 * ms, true).emitKeepalive);
    EXPECT_TRUE(core.motionPathTickRules(7700 * ms, true).emitKeepalive);
}

TEST(PeerSessionMotionPath, RepairAndResumeForgetTheProbesAndReadvertise) {
    ProbeRig rig;
    auto& core = rig.core;
    core.udpProbeAcked = true;
    core.udpProbeToken = 5;
    core.localMotionPort = 6123;
    auto repair = core.motionFallbackRepair("fe80::9");
    EXPECT_FALSE(repair.rekeyedMotionKeys);  // keyed: nothing cleared
    EXPECT_TRUE(core.sealer && core.opener);
    EXPECT_FALSE(core.udpProbeAcked);
    EXPECT_EQ(core.udpProbeToken, 0u);
    EXPECT_EQ(repair.readvertise, ControlMessage(control::MotionEndpoint{6123, "fe80::9"}));

    PeerSessionCore incomplete;
    incomplete.opener.emplace(MotionKeys{});
    incomplete.offerPrivateKey = platform::X25519PrivateKey::generate();
    auto cleared = incomplete.motionFallbackRepair(std::nullopt);
    EXPECT_TRUE(cleared.rekeyedMotionKeys);
    EXPECT_FALSE(incomplete.opener || incomplete.offerPrivateKey);
    EXPECT_FALSE(cleared.readvertise);

    core.phase = PeerSessionPhase::session;
    core.udpProbeAcked = true;
    EXPECT_FALSE(core.resumeRefresh(9000 * ms, false, std::nullopt).refreshed);  // peer unpinned
    EXPECT_TRUE(core.udpProbeAcked);
    core.reconnectAttempt = 3;
    auto refreshed = core.resumeRefresh(9000 * ms, true, std::nullopt);
    EXPECT_TRUE(refreshed.refreshed);
    EXPECT_FALSE(core.udpProbeAcked);
    EXPECT_EQ(core.reconnectAttempt, 0);
    EXPECT_EQ(core.lastInboundNanos, 9000 * ms);
    EXPECT_EQ(refreshed.readvertise, ControlMessage(control::MotionEndpoint{6123, std::nullopt}));
}

TEST(PeerSessionMotionPath, ASessionProbesOnceKeyedAndDialledAndKeepsRetrying) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    rig.a.session->sendSessionKeyOffer();
    rig.relay();
    rig.a.session->handleMotionEndpoint({7001, std::nullopt});
    auto network = std::static_pointer_cast<FakeNetwork>(rig.network);
    auto flow = network->flows.back();
    rig.manual->runUntilIdle();
    EXPECT_EQ(flow->sent.size(), 1u);
    auto core = rig.a.core();
    EXPECT_TRUE(core.udpRetryScheduled);
    EXPECT_EQ(core.udpRetryChecksRemaining, 10);
    rig.advance(100 * ms);
    EXPECT_GE(flow->sent.size(), 2u);  // the check re-evaluates, probes and arms the next
    EXPECT_EQ(rig.a.core().udpRetryChecksRemaining, 9);
    EXPECT_TRUE(rig.a.core().udpRetryScheduled);

    // The acknowledgement proves the path and ends the series.
    rig.a.session->handleUdpProbeAck({rig.a.core().udpProbeToken});
    EXPECT_TRUE(rig.a.core().motionUdpReady);
    EXPECT_EQ(rig.a.core().motionStats.motionRetrySuccess, 1u);
    rig.advance(300 * ms);
    EXPECT_EQ(rig.a.core().udpRetryChecksRemaining, 0);
    EXPECT_FALSE(rig.a.core().udpRetryScheduled);

    // The re-key rung on a keyed side: nothing cleared, no offer, a re-advertisement and new probes.
    rig.a.session->withLock([](PeerSession::Core& c) { c.localMotionPort = 6123; });
    rig.a.takeSent();
    auto probesBefore = flow->sent.size();
    rig.a.session->performMotionFallbackAction(Action::rekey, 6250 * ms);
    auto sent = rig.a.takeSent();
    EXPECT_EQ(countOf<control::SessionKeyOffer>(sent), 0u);
    EXPECT_EQ(countOf<control::MotionEndpoint>(sent), 1u);
    EXPECT_TRUE(rig.a.core().sealer);
    EXPECT_EQ(flow->sent.size(), probesBefore + 1);
}

// The offerer's first probe can reach the peer before the peer has opened the accept that gives it
// the keys, and is lost. The peer's own probe shows it holds them now: the offerer probes again at
// once rather than waiting out the retry timer, and only once per probe state.
TEST(PeerSessionMotionPath, AProbeFromAKeyedPeerResendsTheProbeItCouldNotOpen) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    rig.a.session->sendSessionKeyOffer();
    rig.relay();
    ASSERT_TRUE(rig.b.core().sealer);
    rig.a.session->handleMotionEndpoint({7001, std::nullopt});
    auto network = std::static_pointer_cast<FakeNetwork>(rig.network);
    auto outbound = network->flows.back();
    rig.manual->runUntilIdle();
    ASSERT_EQ(outbound->sent.size(), 1u);  // the probe B could not open yet
    auto inbound = std::make_shared<testing::FakeUdpFlow>(platform::NetworkEndpoint::hostPort("10.0.0.3", 6000),
                                                         platform::NetworkParameters::udp());
    rig.a.session->acceptMotionFlow(inbound, rig.manual->makeQueue("listen"));
    rig.a.takeSent();

    auto b = rig.b.core();
    const auto peerProbe = [&](uint64_t sequence) {
        Bytes probe{SealedDatagramKind::probe, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(sequence)};
        inbound->deliver(b.sealer->seal(probe, b.motionEpoch, sequence));
        rig.manual->runUntilIdle();
    };
    peerProbe(1);
    EXPECT_EQ(countOf<control::UdpProbeAck>(rig.a.takeSent()), 1u);
    ASSERT_EQ(outbound->sent.size(), 2u);  // no clock has moved
    peerProbe(2);
    EXPECT_EQ(outbound->sent.size(), 2u);

    rig.a.session->handleUdpProbeAck({rig.a.core().udpProbeToken});
    EXPECT_TRUE(rig.a.core().motionUdpReady);
    peerProbe(3);
    EXPECT_EQ(outbound->sent.size(), 2u);
}

}  // namespace
}  // namespace ferrovel
