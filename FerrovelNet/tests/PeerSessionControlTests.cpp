/*
 * Checks the rules for who drives whom: a peer's claim either makes it this Mac's one controller
 * or is refused, and driving a peer excludes being driven. The first two tests call the decision
 * functions on plain values. The fixture's tests push peer messages and local inputs through
 * sessions that share one owner, then compare session state, sent messages, sink calls and log
 * lines. Sent messages and sink calls pile up, so a test drains them before the step it wants to
 * isolate. The last test races claims against driving and checks only what must hold once all
 * threads stop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "FerrovelNet/tests/PeerSessionControlSupport.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

using sessiontest::BareSession;
using sessiontest::RecordingSink;
using sessiontest::TwoMacHarness;
using Core = PeerSessionCore;
using Reason = Core::RejectReason;

TEST(PeerSessionCore, ControlClaimDecisions) {
    // setUp puts a fresh core into the state the claim meets, and self is this Mac's own ID, which
    // is weighed against the peer ID machine-b when both sides have crossed. An empty rejection
    // means the claim is accepted.
    struct Row {
        const char* name;
        std::function<void(Core&)> setUp;
        bool refused;
        bool screenLocked;
        std::string self;
        std::optional<Reason> rejection;
        bool yields;
    };
    // Ten seconds in, so that subtracting up to 150 ms for lastReclaimNanos stays well above zero
    // in unsigned arithmetic.
    const uint64_t now = 10'000 * ms;
    // The rows also pin the order of the checks: a local refusal is reported even when a reclaim
    // 10 ms ago would have debounced the claim. A claim is debounced at 100 ms and accepted at 150
    // ms, so the window ends somewhere above the first and no later than the second. On crossed
    // claims the smaller ID wins: machine-a rejects machine-b, while machine-z accepts it and
    // yields its own driving.
    std::vector<Row> rows = {
        {"plain", [](Core&) {}, false, false, "machine-a", std::nullopt, false},
        {"suspended", [](Core& c) { c.controlOwnership.handle(ControlInput::suspend(2)); }, false, false,
         "machine-a", Reason::suspended, false},
        {"suspended, screen locked", [](Core& c) { c.controlOwnership.handle(ControlInput::suspend(2)); },
         false, true, "machine-a", Reason::screenLocked, false},
        {"refused locally", [](Core&) {}, true, false, "machine-a", Reason::suspended, false},
        {"refusal wins over debounce", [&](Core& c) { c.lastReclaimNanos = now - 10 * ms; }, true, true,
         "machine-a", Reason::screenLocked, false},
        {"reclaimed 100 ms ago", [&](Core& c) { c.lastReclaimNanos = now - 100 * ms; }, false, false,
         "machine-a", Reason::debounce, false},
        {"reclaimed 150 ms ago", [&](Core& c) { c.lastReclaimNanos = now - 150 * ms; }, false, false,
         "machine-a", std::nullopt, false},
        {"crossed, this Mac sorts first",
         [](Core& c) { c.controlOwnership.handle(ControlInput::edgeCross({})); }, false, false, "machine-a",
         Reason::tieBreakWon, false},
        {"crossed, the peer sorts first",
         [](Core& c) { c.controlOwnership.handle(ControlInput::edgeCross({})); }, false, false, "machine-z",
         std::nullopt, true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Core core;
        core.peerID = "machine-b";
        row.setUp(core);
        auto decision = core.decideControlClaim(row.refused, row.screenLocked, now, row.self);
        EXPECT_EQ(decision.rejection, row.rejection);
        EXPECT_EQ(decision.yieldsDriving, row.yields);
    }
}

// The reason depends on the input first and on the feed origin second. A lost channel keeps its
// own reason even during a handoff return, whereas an edge exit has no reason unless it comes from
// that return, which turns it into controlLost.
TEST(PeerSession, ExitReasons) {
    auto ordinary = ControlFeedOrigin::ordinary();
    auto handoffReturn = ControlFeedOrigin::nativeDragHandoffReturn();
    EXPECT_EQ(PeerSession::exitReason(ControlInput::suspend(1), ordinary), ExitReason::suspend);
    EXPECT_EQ(PeerSession::exitReason(ControlInput::channelLost(), handoffReturn), ExitReason::channelLost);
    EXPECT_EQ(PeerSession::exitReason(ControlInput::controlRevoked(), ordinary), ExitReason::controlLost);
    EXPECT_EQ(PeerSession::exitReason(ControlInput::edgeExit(), handoffReturn), ExitReason::controlLost);
    EXPECT_EQ(PeerSession::exitReason(ControlInput::edgeExit(), ordinary), std::nullopt);
    EXPECT_EQ(PeerSession::exitReason(ControlInput::edgeExit(), ControlFeedOrigin::nativeDragHandoff()),
              std::nullopt);
    EXPECT_EQ(PeerSession::exitReason(ControlInput::edgeCross({}), ordinary), std::nullopt);
}

// Members are built in the order declared: the log capture comes first so that it spans the
// harness's whole life, and owner must follow harness because it is read from it.
struct PeerSessionControl : ::testing::Test {
    platform::LogCapture log;
    TwoMacHarness harness;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<sessiontest::RecordingOwner> owner = harness.a.owner;

    // Both Macs report to the same sink, so a test that uses sessions of both must clear it
    // between them to tell their calls apart.
    PeerSessionControl() {
        owner->setSink(sink);
        harness.b.owner->setSink(sink);
    }
    BareSession session(const std::string& peer) { return BareSession::make(owner, peer); }
    // Returns a copy of the state, so a value kept from before a step does not change with it;
    // call again to see the effect.
    static PeerSession::Core core(const BareSession& bare) { return TwoMacHarness::snapshot(bare.session); }
    // Plays the peer's side: the claim enters as a received control message, while drive() below
    // enters as this Mac's own input.
    static void claim(BareSession& bare, int32_t x = 10, int32_t y = 20) {
        bare.session->dispatchControlMessage(ControlMessage(control::ControlClaim{x, y}));
    }
    static void drive(BareSession& bare) {
        bare.session->applyControlInput(ControlInput::edgeCross({1, 1}), false,
                                        ControlFeedOrigin::ordinary());
    }
    // Counts over the owner's whole status history, which is separate from the sink's call list,
    // so expected numbers add up from the start of the test. The comparison binds tighter than the
    // addition, so each match adds one.
    int statusCount(PeerStatus status, const std::string& peer) {
        int n = 0;
        for (auto& [s, p] : owner->statuses())
            n += s == status && p == peer;
        return n;
    }
    uint64_t now() { return harness.queues->clock()->uptimeNanos(); }
};

using Labels = std::vector<std::string>;

TEST_F(PeerSessionControl, OneControllerAtATimeAndNeverDrivingWhileDriven) {
    auto a = session("machine-b");
    auto b = session("machine-c");
    auto c = session("machine-d");

    claim(a);
    EXPECT_EQ(core(a).controlledBy, "machine-b");
    EXPECT_TRUE(sink->called("setBeingControlled machine-b 10,20"));
    EXPECT_EQ(statusCount(PeerStatus::remote, "machine-b"), 1);
    // Gives the handover something to let go of: this one key is the "releases 1" and the "1 held
    // item(s)" expected below.
    a.session->withLock([](PeerSession::Core& core) { core.tracker.down("machine-b", HeldItem::key(12)); });
    a.takeSent();

    // B crosses in while A drives this Mac: A's held key goes up, A is told, B is the only controller.
    sink->clear();
    claim(b);
    EXPECT_FALSE(core(a).controlledBy);
    EXPECT_EQ(core(b).controlledBy, "machine-c");
    EXPECT_EQ(a.takeSentLabels(), Labels{"controlRelease"});
    // An accepted claim gets no reply; the new controller hears something only when its role ends.
    EXPECT_TRUE(b.takeSentLabels().empty());
    EXPECT_TRUE(sink->called("releases 1"));
    EXPECT_TRUE(sink->called("clearBeingControlled machine-b"));
    EXPECT_EQ(statusCount(PeerStatus::inputReady, "machine-b"), 1);
    EXPECT_TRUE(log.contains(
        "grantor handover — machine-b was driving us and machine-c crossed in; releasing 1 held item(s) and "
        "telling it"));

    // This Mac starts driving D: B's grantee role ends.
    sink->clear();
    drive(c);
    EXPECT_TRUE(core(c).controlOwnership.isRemote());
    EXPECT_FALSE(core(b).controlledBy);
    EXPECT_EQ(b.takeSentLabels(), Labels{"controlRelease"});
    EXPECT_EQ(c.takeSentLabels(), Labels{"controlClaim"});
    EXPECT_TRUE(sink->called("clearBeingControlled machine-c"));
    EXPECT_EQ(statusCount(PeerStatus::remote, "machine-d"), 1);
    EXPECT_TRUE(log.contains(
        "controller/grantee exclusivity — this Mac began driving a peer while machine-c was driving it; "
        "releasing the grantee role"));

    // A release from D, which does not control this Mac, still ends driving it.
    sink->clear();
    // The two roles end separately: the driving role is dropped and reported as controlLost, but
    // there is no grantee role to clear for machine-d. The claim sent earlier was already drained,
    // so the one controlRelease seen below is this Mac's answer.
    c.session->dispatchControlMessage(ControlMessage(control::ControlRelease{}));
    EXPECT_FALSE(core(c).controlOwnership.isRemote());
    EXPECT_TRUE(sink->called("controllerExited controlLost machine-d"));
    EXPECT_FALSE(sink->called("clearBeingControlled machine-d"));
    EXPECT_EQ(c.takeSentLabels(), Labels{"controlRelease"});
}

// The reverse order of the exclusivity rule: here driving comes first and the claim second, and
// the newer role again wins. No tie-break applies, because the claimant is not the peer being
// driven.
TEST_F(PeerSessionControl, AClaimWhileDrivingAnotherPeerYieldsThatRole) {
    auto driven = session("machine-c");
    auto claimant = session("machine-b");
    drive(driven);
    claim(claimant);
    EXPECT_FALSE(core(driven).controlOwnership.isRemote());
    EXPECT_EQ(core(claimant).controlledBy, "machine-b");
    EXPECT_TRUE(
        log.contains("controller/grantee exclusivity — machine-b claimed this Mac while it was driving "
                     "machine-c; yielding "
                     "the controller role"));
}

// The claimant is told its claim did not take, so it stops driving; unless this Mac drives it at that
// moment, when a release would end this Mac's own driving and this Mac's claim makes it yield anyway.
TEST_F(PeerSessionControl, ClaimSoonAfterALocalReclaimIsDebounced) {
    auto a = session("machine-b");
    a.session->withLock([&](PeerSession::Core& core) { core.lastReclaimNanos = now(); });
    // At 100 ms the claim is refused. The next one comes 50 ms later, at 150 ms after the reclaim,
    // and is accepted, which also shows that a refused claim does not start the window again.
    harness.manual->advance(100 * ms);
    claim(a);
    EXPECT_TRUE(log.contains("controlClaim rejected peer=machine-b reason=debounce"));
    EXPECT_FALSE(core(a).controlledBy);
    EXPECT_EQ(a.takeSentLabels(), Labels{"controlRelease"});
    harness.manual->advance(50 * ms);
    claim(a);
    EXPECT_EQ(core(a).controlledBy, "machine-b");

    // This Mac is machine-a and would win a tie-break against machine-z, yet the logged reason is
    // debounce, so the debounce check comes before the tie-break.
    auto driven = session("machine-z");
    drive(driven);
    driven.takeSent();
    driven.session->withLock([&](PeerSession::Core& core) { core.lastReclaimNanos = now(); });
    claim(driven);
    EXPECT_TRUE(log.contains("controlClaim rejected peer=machine-z reason=debounce"));
    EXPECT_TRUE(core(driven).controlOwnership.isRemote());
    EXPECT_TRUE(driven.takeSentLabels().empty());
}

TEST_F(PeerSessionControl, CrossedClaimsTheSmallerMachineIDKeepsDriving) {
    // This Mac is machine-a: it wins against machine-b.
    auto a = session("machine-b");
    drive(a);
    // Drops the claim that driving sent, so the empty list below proves that the losing claim gets
    // no answer. A controlRelease here would end the driving this Mac has just kept.
    a.takeSent();
    claim(a);
    EXPECT_TRUE(log.contains("controlClaim rejected peer=machine-b reason=tieBreakWon"));
    EXPECT_TRUE(core(a).controlOwnership.isRemote());
    EXPECT_TRUE(a.takeSent().empty());

    // The same crossing seen from machine-b: it yields and becomes controlled.
    auto b = BareSession::make(harness.b.owner, "machine-a");
    b.session->applyControlInput(ControlInput::edgeCross({1, 1}), false, ControlFeedOrigin::ordinary());
    sink->clear();
    claim(b);
    auto state = TwoMacHarness::snapshot(b.session);
    EXPECT_FALSE(state.controlOwnership.isRemote());
    EXPECT_EQ(state.controlledBy, "machine-a");
    EXPECT_TRUE(sink->called("controllerExited controlLost machine-a"));
}

TEST_F(PeerSessionControl, SuspendedClaimsAreAnsweredAndScreenLockSuspensionResumes) {
    struct Row {
        const char* name;
        uint8_t reason;
        bool screenLocked;
        bool displayAsleep;
        const char* line;  // null: accepted
    };
    // Only the rows with the display still asleep are refused; the screen lock then merely picks
    // which reason is logged. The third row is accepted although the screen is still locked.
    const Row rows[] = {
        {"display sleep, screen locked", 2, true, true, "reason=screenLocked"},
        {"display sleep, screen unlocked", 2, false, true, "reason=suspended"},
        {"screen lock, still locked", 1, true, false, nullptr},
        {"display sleep, display awake again", 2, false, false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A capture for each row, so a line logged by an earlier row cannot satisfy this one.
        platform::LogCapture caseLog;
        sink->clear();
        // The latch is set in all rows, including the two that are accepted, so it does not refuse
        // a claim by itself: the current screen and display state is looked at again when the
        // claim arrives.
        owner->suspendLatch = true;
        owner->lastSuspend = row.reason;
        owner->screenIsLocked = row.screenLocked;
        owner->displayAsleep = row.displayAsleep;
        auto a = session("machine-b");
        a.session->applyControlInput(ControlInput::suspend(row.reason), false, ControlFeedOrigin::ordinary());
        // Discards whatever suspending sent, so that a controlRelease found later can only be the
        // answer to the claim.
        a.takeSent();
        claim(a);
        if (row.line) {
            EXPECT_TRUE(caseLog.contains(row.line));
            EXPECT_TRUE(sink->called("wakeLocalDisplay"));
            EXPECT_EQ(a.takeSentLabels(), Labels{"controlRelease"});
            EXPECT_FALSE(core(a).controlledBy);
        } else {
            EXPECT_TRUE(caseLog.contains("control resume — nothing local refuses this peer, unsuspending"));
            EXPECT_EQ(core(a).controlledBy, "machine-b");
            EXPECT_FALSE(core(a).controlOwnership.isSuspended());
        }
        // The owner outlives the row. Left registered, this session would stand beside the next
        // row's session for the same peer, possibly still as the controller.
        owner->unregister(a.session);
    }
}

TEST_F(PeerSessionControl, ReleaseFromTheControllerLetsGoOfWhatItHeld) {
    auto a = session("machine-b");
    claim(a);
    a.session->withLock([](PeerSession::Core& core) {
        core.tracker.down("machine-b", HeldItem::key(12));
        core.tracker.down("machine-b", HeldItem::button(0));
        core.dragGuard.buttonDown = true;
    });
    sink->clear();
    a.session->dispatchControlMessage(ControlMessage(control::ControlRelease{}));
    auto state = core(a);
    EXPECT_FALSE(state.controlledBy);
    EXPECT_EQ(state.dragGuard, DragOrderGuard{});
    EXPECT_TRUE(state.tracker.held["machine-b"].empty());
    // Compares the full list, so order and absence count too: the held key and button are released
    // before the controlled state is cleared, and nothing else reaches the sink.
    EXPECT_EQ(sink->calls(), (Labels{"releases 2", "clearBeingControlled machine-b"}));
    EXPECT_EQ(statusCount(PeerStatus::inputReady, "machine-b"), 1);
}

TEST_F(PeerSessionControl, SuspendWhileControlledRevokesAndTellsTheController) {
    auto a = session("machine-b");
    claim(a);
    a.takeSent();
    a.session->applyControlInput(ControlInput::suspend(2), false, ControlFeedOrigin::ordinary());
    EXPECT_FALSE(core(a).controlledBy);
    EXPECT_TRUE(core(a).controlOwnership.isSuspended());
    EXPECT_TRUE(sink->called("clearBeingControlled machine-b"));
    // Anything sent before the suspend was drained, so both releases come from that single input;
    // the check fixes their number, not just their presence.
    EXPECT_EQ(a.takeSentLabels(), (Labels{"controlRelease", "controlRelease"}));
    EXPECT_EQ(statusCount(PeerStatus::inputReady, "machine-b"), 1);
}

TEST_F(PeerSessionControl, ClaimCoordinatesAreTruncatedAndSaturated) {
    struct Row {
        Point entry;
        int32_t x;
        int32_t y;
    };
    // Fractions are cut toward zero, so -3.7 gives -3 and not -4. Values beyond the int32_t range
    // stop at its limits and NaN becomes 0; a plain cast of such values would be undefined
    // behaviour in C++.
    const Row rows[] = {
        {{10.9, -3.7}, 10, -3},
        {{1e12, -1e12}, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()},
        {{std::nan(""), 2147483647.5}, 0, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& row : rows) {
        auto a = session("machine-b");
        a.session->applyControlInput(ControlInput::edgeCross(row.entry), false,
                                     ControlFeedOrigin::ordinary());
        auto sent = a.takeSent();
        // Stops the test before sent[0] is read from an empty list.
        ASSERT_EQ(sent.size(), 1u);
        auto* claim = sent[0].as<control::ControlClaim>();
        ASSERT_TRUE(claim);
        EXPECT_EQ(claim->entryX, row.x);
        EXPECT_EQ(claim->entryY, row.y);
        owner->unregister(a.session);
    }
}

TEST_F(PeerSessionControl, EdgeExitReportsOnlyTheHandoffReturn) {
    auto a = session("machine-b");
    drive(a);
    sink->clear();
    a.session->applyControlInput(ControlInput::edgeExit(), false, ControlFeedOrigin::ordinary());
    EXPECT_FALSE(core(a).controlOwnership.isRemote());
    // rfind with position 0 matches only at the start of the line, so npos means that the call
    // does not begin with controllerExited.
    for (auto& call : sink->calls())
        EXPECT_EQ(call.rfind("controllerExited", 0), std::string::npos) << call;
    drive(a);
    sink->clear();
    a.session->applyControlInput(ControlInput::edgeExit(), false,
                                 ControlFeedOrigin::nativeDragHandoffReturn());
    EXPECT_TRUE(sink->called("controllerExited controlLost machine-b"));
    // Covers both rounds, each with one crossing and one exit; clearing the sink in between does
    // not reset the owner's events.
    EXPECT_EQ(owner->countEvent("lastControlling machine-b"), 4);
}

TEST_F(PeerSessionControl, HoldResumesWithAFreshClaimOrBringsTheCursorHome) {
    auto a = session("machine-b");
    drive(a);
    a.takeSent();
    auto epoch = core(a).motionEpoch;
    // Sets the hold by hand instead of dropping a link, and leaves a nonzero motion total so that
    // its reset can be seen.
    a.session->withLock([&](PeerSession::Core& core) {
        core.controlHoldDeadlineNanos = now() + Core::controllerHoldNanos;
        core.cumulativeDX = 500;
    });
    sink->setResumeEntry(Point{5.5, 6});
    a.session->resumeControllerHold();
    auto state = core(a);
    EXPECT_FALSE(state.controlHoldDeadlineNanos);
    // The resume starts motion afresh: the epoch moves on by one and the running total returns to
    // zero, so counting does not carry on from before the hold.
    EXPECT_EQ(state.motionEpoch, epoch + 1);
    EXPECT_EQ(state.cumulativeDX, 0);
    auto sent = a.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].as<control::ControlClaim>(), (control::ControlClaim{5, 6}));
    // One from the first crossing and one from the resume. The resumed claim carries 5,6 because
    // the entry 5.5 is truncated like any other claim coordinate.
    EXPECT_EQ(statusCount(PeerStatus::remote, "machine-b"), 2);
    EXPECT_TRUE(log.contains("controller hold resumed — re-claimed the peer after the blip"));

    // No entry to resume at: control ends and the cursor comes home.
    a.session->withLock([&](PeerSession::Core& core) {
        // The first resume cleared the deadline, so a new hold has to be set up before the second
        // one can end it.
        core.controlHoldDeadlineNanos = now() + Core::controllerHoldNanos;
        core.link = LinkState::inputReady;
    });
    sink->setResumeEntry(std::nullopt);
    sink->clear();
    a.session->resumeControllerHold();
    EXPECT_FALSE(core(a).controlOwnership.isRemote());
    EXPECT_FALSE(core(a).controlHoldDeadlineNanos);
    EXPECT_TRUE(sink->called("apply cursorDecouple(false) machine-b"));
    EXPECT_TRUE(
        log.contains("controller hold ended without recovery (no resume entry from the edge driver) — "
                     "bringing the cursor home"));
}

// Claims arrive under the life-cycle lock on several sessions at once while this Mac starts and stops
// driving another peer from its own thread: once all is quiet there is at most one controller, and
// never one while this Mac drives a peer.
TEST(PeerSessionControlLive, ConcurrentClaimsAndDrivingKeepTheRolesExclusive) {
    TwoMacHarness harness(true);
    auto sink = std::make_shared<RecordingSink>();
    auto owner = harness.a.owner;
    owner->setSink(sink);
    auto origin = PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", 9));
    std::vector<BareSession> claimants;
    for (const char* peer : {"machine-b", "machine-c", "machine-d"})
        claimants.push_back(BareSession::make(owner, peer, true, origin, false));
    // Like the claimants, this session has no channel and hence no connection, so takeSent() must
    // not be called on it: it would dereference a null pointer.
    auto driven = BareSession::make(owner, "machine-e", true, origin, false);

    std::vector<std::thread> threads;
    for (auto& claimant : claimants)
        threads.emplace_back([&owner, session = claimant.session] {
            for (int round = 0; round < 200; ++round) {
                // Taken anew each round, so the other claimants can get in between rounds. The
                // driving thread below does not take it, which is what lets a crossing overlap a
                // claim.
                std::lock_guard lifeCycle(owner->lifeCycleLock());
                // Each claimant repeats claim, claim, release. The last round is 199, and 199 % 3
                // is 1, so all three finish on a claim and compete for the role to the end.
                if (round % 3 == 2)
                    session->dispatchControlMessage(ControlMessage(control::ControlRelease{}));
                else
                    session->dispatchControlMessage(ControlMessage(control::ControlClaim{round, round}));
            }
        });
    threads.emplace_back([session = driven.session] {
        // Even rounds cross and odd rounds exit. The inclusive bound makes round 200 the last, a
        // crossing, so the final state is contested by both roles.
        for (int round = 0; round <= 200; ++round) {  // ends driving
            if (round % 2 == 0)
                session->applyControlInput(ControlInput::edgeCross({1, 1}), false,
                                           ControlFeedOrigin::ordinary());
            else
                session->applyControlInput(ControlInput::edgeExit(), false, ControlFeedOrigin::ordinary());
        }
    });
    // The states are read only after all threads have ended, since the separate snapshots below
    // would not form one consistent picture while roles still move.
    for (auto& thread : threads)
        thread.join();

    int controlled = 0;
    for (auto& claimant : claimants)
        controlled += TwoMacHarness::snapshot(claimant.session).controlledBy.has_value();
    bool driving = TwoMacHarness::snapshot(driven.session).controlOwnership.isRemote();
    // Which side wins depends on the interleaving, so no winner is expected: no controller at all
    // is fine, and so is one controller without driving.
    EXPECT_LE(controlled, 1);
    EXPECT_FALSE(controlled == 1 && driving);
}

}  // namespace
}  // namespace ferrovel
