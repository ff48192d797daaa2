/*
 * Checks the periodic decisions of a peer session by handing them a clock value, so a test can
 * stand exactly on a deadline without waiting for it. Most tests call tickOutcome on a bare
 * PeerSessionCore, and a middle group calls secondaryPathTickRules on a core whose second motion
 * channel runs over a fake flow. Both calls change the core as well as report on it, so successive
 * calls in a test build on each other and their order matters. The last two tests go through a
 * complete session in MotionRig, where redials happen for real and the timer does the ticking.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/tests/PeerSessionMotionRig.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;
using ferrovel::nanoseconds::second;

using Inputs = PeerSessionCore::TickInputs;
using sessiontest::MotionRig;
using testing::FakeNetwork;

// An established session core last heard from at `heardAt`.
PeerSessionCore established(uint64_t heardAt) {
    PeerSessionCore core;
    core.phase = PeerSessionPhase::session;
    // One factory serves all the cores made here and lives until the process ends; this helper
    // never runs its queues.
    static auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    core.control = ControlChannel::make(std::make_shared<testing::FakeConnection>(), queues->makeQueue("control"));
    core.link = LinkState::controlUp;
    core.lastControlInboundNanos = heardAt;
    return core;
}

// Inputs other than the clock keep their defaults, which the heartbeat test relies on when it
// expects "awake, sharing active".
Inputs at(uint64_t now) {
    Inputs inputs;
    inputs.nowNanos = now;
    return inputs;
}

TEST(PeerSessionTick, TheLivenessWindowFollowsWhoDrivesWhomAndBulkTraffic) {
    // `window` is the silence at which the link counts as dead. Bulk traffic lengthens it, from 10
    // s to 16 s when idle and from 5 s to 8 s when driven.
    struct Row {
        const char* name;
        bool controlling;
        bool controlled;
        bool bulk;
        uint64_t window;
    };
    const Row rows[] = {
        {"idle", false, false, false, 10 * second},
        {"driven by the peer", false, true, false, 5 * second},
        {"driving the peer", true, false, false, 8 * second},
        {"idle with bulk traffic", false, false, true, 16 * second},
        {"driven, with bulk traffic", false, true, true, 8 * second},
    };
    const uint64_t heard = 100 * second;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The limit is inclusive: the idle row must be alive after 9.9 s of silence and dead at
        // exactly 10 s.
        for (auto [silence, dead] : {std::pair{row.window - 100 * ms, false}, std::pair{row.window, true}}) {
            // A new core for each probe, because a tick that declares the link dead also alters
            // the core.
            auto core = established(heard);
            if (row.controlling)
                core.controlOwnership.handle(ControlInput::edgeCross(Point{0, 0}));
            if (row.controlled)
                core.controlledBy = "peer";
            auto inputs = at(heard + silence);
            // Stamped relative to now rather than to `heard`, so the bulk traffic is equally
            // recent in both probes.
            if (row.bulk)
                inputs.lastBulkActivityNanos = inputs.nowNanos - 500 * ms;
            auto outcome = core.tickOutcome(inputs);
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->livenessDead, dead) << silence;
            // The dead verdict clears the stamp. As a core without a stamp is never declared dead,
            // the verdict is not repeated until control traffic is heard again.
            EXPECT_EQ(core.lastControlInboundNanos.has_value(), !dead);
        }
    }
    // Nothing heard yet: never declared dead.
    auto quiet = established(0);
    // An optional holding 0 still holds a value, so established(0) alone would not mean "nothing
    // heard".
    quiet.lastControlInboundNanos.reset();
    EXPECT_FALSE(quiet.tickOutcome(at(500 * second))->livenessDead);
    // A silent controller of this Mac is dropped after 5 s.
    auto controlled = established(100 * second);
    controlled.controlledBy = "peer";
    // Both probes stay below the limit, at 4 s and at 4.999 s of silence, so no peer is named.
    EXPECT_EQ(controlled.tickOutcome(at(104 * second))->granteeFailClosePeer, std::nullopt);
    controlled.lastControlInboundNanos = 100 * second;
    EXPECT_EQ(controlled.tickOutcome(at(104'999 * ms))->granteeFailClosePeer, std::nullopt);
}

// A driven Mac that falls silent (stopped, hung) gives this Mac's own keyboard and pointer back after
// 2 s, long before its link is declared dead; a Mac that is not driven is left to the liveness rules.
TEST(PeerSessionTick, ASilentDrivenMacSendsControlHomeAfterTwoSeconds) {
    const uint64_t heard = 100 * second;
    struct Row {
        const char* name;
        bool controlling;
        uint64_t silence;
        bool home;
        // The default lets the first three rows leave this out; only the last row sets it.
        bool datagramsStillCome = false;
    };
    const Row rows[] = {
        {"driving, heard 1.9 s ago", true, 1900 * ms, false},
        {"driving, silent for 2 s", true, 2 * second, true},
        {"not driving, silent for 2 s", false, 2 * second, false},
        {"driving, control silent for 2 s but datagrams still come", true, 2 * second, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto core = established(heard);
        if (row.controlling)
            core.controlOwnership.handle(ControlInput::edgeCross(Point{0, 0}));
        // Here the datagram stamp is 101.9 s and the clock 102 s. Control has been silent for the
        // full 2 s, yet the recent datagram keeps control away from home. This rule therefore
        // heeds datagrams, unlike link liveness, which looks at control traffic alone.
        if (row.datagramsStillCome)
            core.lastInboundNanos = heard + row.silence - 100 * ms;
        auto outcome = core.tickOutcome(at(heard + row.silence));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->driveeSilentHome, row.home);
        // Two seconds is far below the 8 s window for driving and the 10 s window for idle.
        EXPECT_FALSE(outcome->livenessDead) << "the link's own liveness is untouched";
    }
}

// Datagrams that keep arriving while the control connection is stalled keep only the motion path
// alive: the link of a controlled Mac is still declared dead at 5 s (releasing what its controller
// held), an idle one at its 10 s window.
TEST(PeerSessionTick, OnlyTheControlConnectionKeepsTheLinkAlive) {
    auto core = established(100 * second);
    core.controlledBy = "peer";
    // No tick runs inside the loop, so what counts is the last stamp, 104.75 s. The verdict at 105
    // s comes from the control stamp, still at 100 s.
    for (uint64_t t = 100 * second; t < 105 * second; t += 250 * ms)
        core.lastInboundNanos = t;  // what the motion and reliable-fast datagrams stamp
    EXPECT_TRUE(core.tickOutcome(at(105 * second))->livenessDead);

    auto idle = established(100 * second);
    // Just 100 ms before the tick, yet it does not extend the window.
    idle.lastInboundNanos = 109'900 * ms;
    EXPECT_TRUE(idle.tickOutcome(at(110 * second))->livenessDead);
}

TEST(PeerSessionTick, HeartbeatsFollowTheCadenceAndCarryTheLinkState) {
    auto core = established(1000 * second);
    core.link = LinkState::reliableUp;
    uint64_t now = 1000 * second;
    auto first = core.tickOutcome(at(now));
    ASSERT_TRUE(first->heartbeatToken);
    EXPECT_EQ(*first->heartbeatToken, 0x010102u);  // ready, awake, sharing active
    // A tick that sends nothing leaves the cadence alone: the next heartbeat is due 2000 ms after
    // the last one sent, not after the last tick.
    EXPECT_FALSE(core.tickOutcome(at(now + 1999 * ms))->heartbeatToken);
    EXPECT_TRUE(core.tickOutcome(at(now + 2000 * ms))->heartbeatToken);

    // Becoming active sends at once, then every 250 ms.
    core.controlledBy = "peer";
    core.lastControlInboundNanos = now + 2100 * ms;
    // Only 100 ms after the previous heartbeat, so neither cadence would allow it; the change to
    // active does. The 250 ms then count from here, giving silence at 2349 ms and a heartbeat at
    // 2350 ms.
    EXPECT_TRUE(core.tickOutcome(at(now + 2100 * ms))->heartbeatToken);
    EXPECT_FALSE(core.tickOutcome(at(now + 2349 * ms))->heartbeatToken);
    auto inputs = at(now + 2350 * ms);
    inputs.displayAsleep = true;
    inputs.inputSharingPaused = true;
    core.link = LinkState::controlUp;
    auto token = core.tickOutcome(inputs)->heartbeatToken;
    ASSERT_TRUE(token);
    // All three bytes differ from the first token. The low byte falls from 2 to 1 because the link
    // is back at controlUp, and the other two rise from 1 to 2 for the sleeping display and the
    // paused sharing.
    EXPECT_EQ(*token, 0x020201u);
}

// The reliable-input channel coming up is told at once, once per link, whatever the cadence; and a
// peer's "not ready" counts only once that peer has been ready on the link.
TEST(PeerSessionTick, ReadinessHeartbeatsAndPeerReadinessFollowTheLink) {
    auto core = established(1000 * second);
    uint64_t now = 1000 * second;
    EXPECT_FALSE(core.takeReadinessHeartbeat(now, false, false)) << "reliable input not up";
    ASSERT_TRUE(core.tickOutcome(at(now))->heartbeatToken);  // says not ready
    core.advanceLink(LinkEvent::reliableReady);
    // The low byte is now 2, for ready, and the first flag passed as true turns the middle byte
    // from 1 to 2.
    EXPECT_EQ(core.takeReadinessHeartbeat(now + 10 * ms, true, false), 0x010202u);
    EXPECT_FALSE(core.takeReadinessHeartbeat(now + 20 * ms, false, false)) << "said already";
    // Counted from the tick at `now`, 2005 ms would be past the 2 s cadence. The readiness
    // heartbeat at 10 ms restarted it, so the next one is due at 2010 ms.
    EXPECT_FALSE(core.tickOutcome(at(now + 2005 * ms))->heartbeatToken) << "the cadence counts from it";

    using R = LinkReadiness;
    // Until a `ready` has been admitted, `notReady` is turned into `unknown`; afterwards the same
    // value passes unchanged.
    EXPECT_EQ(core.admitPeerReadiness(R::notReady), R::unknown);
    EXPECT_EQ(core.admitPeerReadiness(R::unknown), R::unknown);
    EXPECT_EQ(core.admitPeerReadiness(R::ready), R::ready);
    EXPECT_EQ(core.admitPeerReadiness(R::notReady), R::notReady);

    // A link that starts over forgets both.
    core.advanceLink(LinkEvent::linkReset);
    EXPECT_EQ(core.admitPeerReadiness(R::notReady), R::unknown);
    // The link has to climb back to reliable input before readiness can be told again. The call at
    // 30 ms then succeeds although the last heartbeat was 20 ms earlier, since the cadence does
    // not hold it back.
    core.advanceLink(LinkEvent::controlEstablished);
    core.advanceLink(LinkEvent::reliableReady);
    EXPECT_TRUE(core.takeReadinessHeartbeat(now + 30 * ms, false, false));
    EXPECT_EQ(core.admitPeerReadiness(R::ready), R::ready);
    // The peer's new control connection re-establishes the link in place.
    core.advanceLink(LinkEvent::controlReadopted);
    core.advanceLink(LinkEvent::controlEstablished);
    core.advanceLink(LinkEvent::reliableReady);
    EXPECT_EQ(core.admitPeerReadiness(R::notReady), R::unknown);
    EXPECT_TRUE(core.takeReadinessHeartbeat(now + 40 * ms, false, false));
}

TEST(PeerSessionTick, TheNetworkContextGoesOncePerChangeToAPeerThatTakesIt) {
    auto core = established(1000 * second);
    NetworkLinkContext wifi{NetworkLinkKind::wifi, "Home"};
    auto inputs = at(1000 * second);
    inputs.networkContext = wifi;
    // A context withheld for lack of the capability does not count as sent. That is why the
    // unchanged Wi-Fi value still goes out on the first tick after the bit is set.
    EXPECT_FALSE(core.tickOutcome(inputs)->networkContext);  // the peer never advertised it
    core.peerCapabilities |= CapabilityFlags::networkContext;
    for (int i = 1; i <= 3; ++i) {
        inputs.nowNanos += 2 * second;
        core.lastControlInboundNanos = inputs.nowNanos;
        EXPECT_EQ(core.tickOutcome(inputs)->networkContext.has_value(), i == 1);
    }
    // Going to `unknown` is a change like any other and is sent as a value, not expressed by an
    // empty optional.
    inputs.networkContext = NetworkLinkContext::unknown();
    inputs.nowNanos += 2 * second;
    core.lastControlInboundNanos = inputs.nowNanos;
    EXPECT_EQ(core.tickOutcome(inputs)->networkContext, NetworkLinkContext::unknown());
}

TEST(PeerSessionTick, DialTimeOutBackoffResetAndStatisticsLine) {
    // The dial deadline applies to a core that never had a session. A dial begun at 10 s is still
    // pending at 17.999 s and times out at 18 s, after 8 s.
    PeerSessionCore dialing;
    dialing.controlDialStartedNanos = 10 * second;
    dialing.reconnectInFlight = true;
    EXPECT_FALSE(dialing.tickOutcome(at(17'999 * ms))->controlDialTimedOut);
    auto timedOut = dialing.tickOutcome(at(18 * second));
    EXPECT_TRUE(timedOut->controlDialTimedOut);
    // The timeout clears both the start stamp and the in-flight mark, so the core no longer shows
    // a dial under way.
    EXPECT_FALSE(dialing.controlDialStartedNanos);
    EXPECT_FALSE(dialing.reconnectInFlight);

    auto core = established(100 * second);
    core.reconnectAttempt = 3;
    core.link = LinkState::inputReady;
    // Input must stay ready for 10 s before the attempt count returns to 0: ready at 95 s, not yet
    // stable at 104.999 s, stable at 105 s.
    core.inputReadyAtNanos = 95 * second;
    EXPECT_FALSE(core.tickOutcome(at(104'999 * ms))->backoffStabilized);
    // The control stamp moves along with the clock from here on, so that the long jumps below do
    // not run into the liveness window.
    core.lastControlInboundNanos = 105 * second;
    EXPECT_TRUE(core.tickOutcome(at(105 * second))->backoffStabilized);
    EXPECT_EQ(core.reconnectAttempt, 0);

    core.motionStats.sentTCP = 4;
    core.motionStats.latencyWindow.append(7);
    core.lastControlInboundNanos = 110 * second;
    auto logged = core.tickOutcome(at(110 * second));
    ASSERT_TRUE(logged->motionStatsLog);
    // The outcome carries the window as it was before the core emptied its own.
    EXPECT_EQ(logged->motionStatsLog->latencyWindow.size(), 1u);
    EXPECT_TRUE(core.motionStats.latencyWindow.empty());  // the windows start again
    // At most one statistics line a minute while linked, however busy the pointer is.
    core.motionStats.sentTCP = 5;
    core.motionStats.latencyWindow.append(8);
    core.lastControlInboundNanos = 169 * second;
    EXPECT_FALSE(core.tickOutcome(at(169 * second))->motionStatsLog);  // within the minute
    EXPECT_TRUE(core.motionStats.latencyWindow.empty());  // the windows still start again
    core.lastControlInboundNanos = 170 * second;
    // Sixty seconds after the line at 110 s. Nothing was added since the tick at 169 s, but
    // sentTCP is 5 where the last line had 4, so a change is measured against the last line
    // logged, not the last tick.
    EXPECT_TRUE(core.tickOutcome(at(170 * second))->motionStatsLog);
    core.lastControlInboundNanos = 231 * second;
    EXPECT_FALSE(core.tickOutcome(at(231 * second))->motionStatsLog);  // nothing changed

    core.timerStopped = true;
    // A stopped timer yields no outcome at all, rather than one with nothing set.
    EXPECT_FALSE(core.tickOutcome(at(232 * second)));
}

// A core with the peer's advertised awdl0 address and a secondary channel on a fake flow.
struct SecondaryRig {
    // The network and queues are declared before the core so that they are destroyed after it,
    // because the channel the core holds was made from both.
    FakeNetwork network;
    platform::ManualDispatchQueueFactory queues;
    PeerSessionCore core;
    SecondaryRig() {
        core.motionSecondaryAwdlHost = "fe80::1";
        core.peerMotionPort = 7001;
        dial(0);
    }
    // Replaces the channel and restarts both clocks used for redialling. The constructor dials at
    // 0, so a test with a later clock that measures the first wait must dial again at its own
    // start.
    void dial(uint64_t now) {
        core.motionSecondary = MotionDatagramChannel::make(
            network, platform::NetworkEndpoint::hostPort("fe80::1%awdl0", 7001), true, "secondary", queues);
        core.motionSecondary->start([](const Bytes&) {});
        core.motionSecondaryUnreadyStart = now;
        core.motionSecondaryLastRedialNanos = now;
    }
    // Acts on the newest flow, then runs the queues so that work posted by the state change is
    // done before the test goes on.
    void ready() {
        network.flows.back()->setState(platform::NetworkState::ready());
        queues.runUntilIdle();
    }
};

TEST(PeerSessionTick, AWedgedSecondaryIsRedialledWithAGrowingBackOff) {
    SecondaryRig rig;
    auto& core = rig.core;
    std::vector<uint64_t> redialsAt;
    uint64_t start = 1000 * second;
    rig.dial(start);
    // The channel is never made ready, so each redial is followed by another failure. The upper
    // time bound ends the loop even if fewer than six redials come.
    for (uint64_t now = start; now < start + 1000 * second && redialsAt.size() < 6; now += 250 * ms) {
        auto rules = core.secondaryPathTickRules(now, true, true);
        if (rules.redial) {
            EXPECT_EQ(*rules.redial, (std::pair<std::string, uint16_t>{"fe80::1", 7001}));
            EXPECT_FALSE(rules.redialIsDeadPath);
            redialsAt.push_back((now - start) / second);
            // The rules only ask for a redial; dialling and counting the failure are left to the
            // caller, so the test does both. Without the count the wait would not grow.
            rig.dial(now);  // as the redial does: a fresh channel, one more failure
            ++core.motionSecondaryRedialFailStreak;
        }
    }
    // The waits between redials are 10, 20, 40, 80, 160 and 300 s. They double until the last,
    // where a cap of 300 s replaces 320 s.
    EXPECT_EQ(redialsAt, (std::vector<uint64_t>{10, 30, 70, 150, 310, 610}));

    // An acknowledgement resets the streak; not live or dual path off: no redial.
    core.udpSecondaryProbeAcked = true;
    core.secondaryPathTickRules(start + 700 * second, true, true);
    EXPECT_EQ(core.motionSecondaryRedialFailStreak, 0);
    EXPECT_FALSE(core.secondaryPathTickRules(start + 900 * second, false, true).redial);
}

TEST(PeerSessionTick, AProvenSecondaryThatStopsAnsweringWhileSendingIsRedialled) {
    SecondaryRig rig;
    auto& core = rig.core;
    rig.ready();
    // Having once worked puts the channel under the dead-path rule, instead of the back-off for
    // one that never became ready.
    core.motionSecondaryEverProven = true;
    uint64_t t = 1000 * second;
    core.secondaryPathTickRules(t, true, true);  // dead since t
    EXPECT_EQ(core.motionSecondaryDeadStart, t);
    // Idle pointer: no datagrams sent, no redial.
    EXPECT_FALSE(core.secondaryPathTickRules(t + 4 * second, true, true).redial);
    // The counter has risen from 0 since the earlier calls, which shows that motion is being sent
    // without an answer. Silence alone was not enough at 4 s.
    core.motionStats.sentUDP = 10;
    auto rules = core.secondaryPathTickRules(t + 5 * second, true, true);
    ASSERT_TRUE(rules.redial);
    EXPECT_TRUE(rules.redialIsDeadPath);
}

TEST(PeerSessionTick, SwitchingDualPathOffDropsTheSecondary) {
    SecondaryRig rig;
    auto& core = rig.core;
    core.udpSecondaryProbeAcked = true;
    core.udpSecondaryProbeToken = 5;
    // Held here because the core gives up its channel in the next call, and the cancellation is
    // checked afterwards.
    auto flow = rig.network.flows.back();
    auto rules = core.secondaryPathTickRules(20 * second, true, false);
    EXPECT_TRUE(rules.droppedBySwitch);
    EXPECT_FALSE(rules.redial);
    EXPECT_FALSE(core.motionSecondary);
    EXPECT_FALSE(core.udpSecondaryProbeAcked);
    EXPECT_EQ(core.udpSecondaryProbeToken, 0u);
    EXPECT_EQ(flow->cancelCount, 1);
    EXPECT_EQ(core.motionSecondaryAwdlHost, "fe80::1");  // kept for when it is switched on again
    EXPECT_FALSE(core.secondaryPathTickRules(60 * second, true, false).redial);
    // With no channel left, the kept host and port are enough to ask for a redial once the switch
    // is on.
    EXPECT_TRUE(core.secondaryPathTickRules(60 * second, true, true).redial);
}

TEST(PeerSessionTick, ASessionRedialsItsSecondaryOrSuspendsItOnce) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    auto network = std::static_pointer_cast<FakeNetwork>(rig.network);
    rig.a.session->redialMotionSecondary("fe80::1", 0, false);  // port 0: nothing
    EXPECT_TRUE(network->flows.empty());
    rig.a.session->suspendMotionSecondary();
    rig.a.session->suspendMotionSecondary();
    EXPECT_TRUE(rig.a.core().motionSecondarySuspended);
    // Starts at the cap: the redial below would otherwise count one more failure, but the streak
    // stays at 64.
    rig.a.session->withLock([](PeerSession::Core& core) { core.motionSecondaryRedialFailStreak = 64; });
    rig.a.session->redialMotionSecondary("fe80::1", 7001, false);
    auto core = rig.a.core();
    ASSERT_TRUE(core.motionSecondary);
    // The session is given the bare address and adds the awdl0 scope itself.
    EXPECT_EQ(core.motionSecondary->flow()->endpoint(), platform::NetworkEndpoint::hostPort("fe80::1%awdl0", 7001));
    EXPECT_FALSE(core.motionSecondarySuspended);
    EXPECT_EQ(core.motionSecondaryRedialFailStreak, 64);  // capped
    EXPECT_EQ(rig.a.session->dualPathDropTraceMessage(), "dual-path off → dropped live awdl0 secondary peer=B2");
}

TEST(PeerSessionTick, TheTimerDrivesHeartbeatsOnTheControlChannel) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    // A control stamp at 1 s keeps the link alive throughout: the test ends 3 s later, well inside
    // the 10 s idle window.
    rig.a.session->withLock([&](PeerSession::Core& core) { core.lastControlInboundNanos = 1 * second; });
    rig.advance(1000 * ms);  // idle: the first heartbeat 2 s into the clock
    EXPECT_EQ(sessiontest::countOf<control::Heartbeat>(rig.a.takeSent()), 1u);
    // takeSent returned the first heartbeat already, so this counts later messages only. After
    // 1750 ms nothing is due, and the next 250 ms complete the 2 s cadence.
    rig.advance(1750 * ms);
    EXPECT_EQ(sessiontest::countOf<control::Heartbeat>(rig.a.takeSent()), 0u);
    rig.advance(250 * ms);
    EXPECT_EQ(sessiontest::countOf<control::Heartbeat>(rig.a.takeSent()), 1u);
}

}  // namespace
}  // namespace ferrovel
