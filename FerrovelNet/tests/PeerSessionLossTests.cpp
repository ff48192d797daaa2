/*
 * Drives a peer session through the loss of its channels and checks what it clears, what it keeps,
 * who dials again and who waits. Plain value tests call PeerSessionCore directly. The fixture
 * feeds losses, adoptions and stops to a session over a fake connection, then reads a fresh
 * snapshot, the log and the records of owner and sink. The loopback tests cut real connections
 * between two Macs instead. Back-off runs on the harness's manual clock, so a redial waits until
 * the test advances it, and sessions left with a redial pending are stopped before the next case.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/tests/PeerSessionControlSupport.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

using sessiontest::BareSession;
using sessiontest::RecordingSink;
using sessiontest::TwoMacHarness;
using Core = PeerSessionCore;
using Phase = PeerSessionPhase;

// A hold that is already running is answered before the pin is looked at: the unpinned row with a
// pending deadline gives alreadyPending, while the same row without one gives none.
TEST(PeerSessionCore, ControllerHoldDecisions) {
    struct Row {
        const char* name;
        bool driving;
        bool pinned;
        bool ownSleep;
        bool pending;
        Core::HoldDecision expected;
    };
    const Row rows[] = {
        {"driving a pinned peer", true, true, false, false, Core::HoldDecision::started},
        {"hold already running", true, true, false, true, Core::HoldDecision::alreadyPending},
        {"own sleep announced", true, true, true, false, Core::HoldDecision::none},
        {"unpinned peer", true, false, false, false, Core::HoldDecision::none},
        {"unpinned, hold running", true, false, false, true, Core::HoldDecision::alreadyPending},
        {"not driving", false, true, false, false, Core::HoldDecision::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Core core;
        // An edge crossing is what makes the ownership remote, which is what driving the peer
        // means to the decision.
        if (row.driving)
            core.controlOwnership.handle(ControlInput::edgeCross({}));
        // 77 differs from any deadline computed from the time 1000 passed below, so a running hold
        // that was restarted by mistake would show.
        if (row.pending)
            core.controlHoldDeadlineNanos = 77;
        EXPECT_EQ(core.decideControllerHold(row.pinned, row.ownSleep, 1000), row.expected);
        // The deadline has three outcomes: a pending one stays at 77, a started one becomes 1000
        // plus controllerHoldNanos, and a refusal leaves it empty.
        auto expectedDeadline = row.pending ? std::optional<uint64_t>(77)
                                : row.expected == Core::HoldDecision::started
                                    ? std::optional<uint64_t>(1000 + Core::controllerHoldNanos)
                                    : std::nullopt;
        EXPECT_EQ(core.controlHoldDeadlineNanos, expectedDeadline);
    }
}

// Follows one redial through its bookkeeping: claim the evaluation, take an attempt number, then
// let the timer's firing be accepted or refused by generation.
TEST(PeerSessionCore, RedialBookkeeping) {
    Core core;
    // The result tells whether an evaluation was already under way: false for the first caller,
    // who may go on, and true for the second, who must not start another redial.
    EXPECT_FALSE(core.beginReconnectEvaluation());
    EXPECT_TRUE(core.beginReconnectEvaluation());
    core.reconnectAttempt = 3;
    // beginRedial returns the number of the attempt it begins and stores the following one, so 3
    // comes back while 4 is kept for the next back-off.
    EXPECT_EQ(core.beginRedial(), 3);
    EXPECT_EQ(core.reconnectAttempt, 4);
    EXPECT_TRUE(core.teardownRequested);
    EXPECT_TRUE(core.pendingReconnectEstablish);

    // The refusals run on copies, so that each starts from the same begun redial and the accepted
    // case further down still finds the core untouched.
    core.reconnectGeneration = 5;
    auto stale = core;
    // A firing that carries generation 4 while the core is at 5 belongs to an older schedule. It
    // is refused and gives up the in-flight mark, yet teardownRequested stays set.
    EXPECT_FALSE(stale.decideFireReconnect(4));
    EXPECT_FALSE(stale.reconnectInFlight);
    EXPECT_TRUE(stale.teardownRequested);
    // Here the generation matches, so the stopped timer alone is what refuses the firing.
    auto stopped = core;
    stopped.timerStopped = true;
    EXPECT_FALSE(stopped.decideFireReconnect(5));
    EXPECT_FALSE(stopped.reconnectInFlight);

    // The link is put at inputReady so that the reset done by an accepted firing can be seen:
    // readiness is gone afterwards, while the phase is session, ready for the new dial.
    core.link = LinkState::inputReady;
    EXPECT_TRUE(core.decideFireReconnect(5));
    EXPECT_FALSE(core.teardownRequested);
    EXPECT_FALSE(core.reconnectInFlight);
    EXPECT_FALSE(core.inputReady());
    EXPECT_EQ(core.phase, Phase::session);
}

// Each field gets a value unlike its cleared one before the reset, since a field left at its
// default would pass whether or not resetLinkState touched it. A new per-link field in the core
// belongs in both the setup and the checks.
TEST(PeerSessionCore, LinkResetClearsTheLinkAndKeepsTheSession) {
    Core core;
    core.peerID = "machine-b";
    core.phase = Phase::session;
    core.link = LinkState::inputReady;
    core.capabilitiesReconciledThisEstablishment = true;
    core.controlDialStartedNanos = 4;
    core.sessionID = 99;
    core.motionUdpReady = true;
    core.localMotionPort = 4000;
    core.inputReadyAtNanos = 8;
    core.motionSetupGeneration = 2;
    core.lastInboundNanos = 6;
    core.cumulativeDX = 300;
    core.motionSendSeq = 12;
    core.motionEpoch = 7;
    core.motionAccel.lastNanos = 55;
    core.dragGuard.buttonDown = true;
    core.udpProbeAcked = true;
    // The input stream and what the next establishment sends afresh.
    core.reliableSendSeq = 40;
    core.outgoing.push_back({});
    core.reliableSendInFlight = true;
    core.gestureGate.activeGestureID = 5;
    core.gestureGate.ordinalWatermark = 9;
    core.gestureIDCounter = 6;
    core.gestureSendOrdinal = 3;
    core.motionFlushScheduled = true;
    core.motionCongestionThrottle = true;
    core.udpRetryChecksRemaining = 4;
    core.motionSecondaryEverProven = true;
    core.lastSentNetworkContext = NetworkLinkContext{};
    core.lastMeshRosterSent = std::set<std::string>{"machine-c"};
    core.canceledBulkIDs = {7};
    core.lastClipboardBatchID = 7;
    core.pairingStep = PairingStep::pinningPeerConfirmed;
    // Kept across the reset.
    core.reconnectAttempt = 3;
    core.reconnectGeneration = 9;
    core.controlledBy = "machine-b";
    core.controlHoldDeadlineNanos = 1;
    core.peerCapabilities = 0xff;
    core.peerKeyRole = PeerKeyRole::loginWindow;
    core.triedDirectEndpoint = true;
    core.controlOwnership.handle(ControlInput::edgeCross({}));

    // The peer's ID comes back in the result, so a caller can still name the peer whose link was
    // reset.
    auto result = core.resetLinkState();
    EXPECT_EQ(result.peerID, "machine-b");
    // These hold for a link that is down. A link left at reestablishing would still answer true to
    // controlChannelReady and fail here.
    EXPECT_FALSE(core.controlChannelReady() || core.reliableChannelReady() || core.inputReady());
    EXPECT_FALSE(core.sessionControlEstablished() || core.capabilitiesReconciledThisEstablishment);
    EXPECT_FALSE(core.controlDialStartedNanos);
    EXPECT_EQ(core.sessionID, 0u);
    EXPECT_FALSE(core.motionUdpReady);
    EXPECT_FALSE(core.localMotionPort);
    EXPECT_FALSE(core.inputReadyAtNanos);
    // This counter moves on from 2 to 3 instead of returning to zero, so the number used by the
    // old link's motion setup is not used again straight away.
    EXPECT_EQ(core.motionSetupGeneration, 3u);
    EXPECT_FALSE(core.lastInboundNanos);
    EXPECT_EQ(core.cumulativeDX, 0);
    EXPECT_EQ(core.motionSendSeq, 0u);
    EXPECT_EQ(core.motionAccel.lastNanos, 0u);
    EXPECT_EQ(core.dragGuard, DragOrderGuard{});
    EXPECT_FALSE(core.udpProbeAcked);
    EXPECT_EQ(core.reliableSendSeq, 0u);
    EXPECT_TRUE(core.outgoing.empty());
    EXPECT_FALSE(core.reliableSendInFlight);
    EXPECT_EQ(core.gestureGate, GestureGate{});  // a restarted peer's gestures pass again
    EXPECT_EQ(core.gestureIDCounter, 0u);
    EXPECT_EQ(core.gestureSendOrdinal, 0u);
    EXPECT_FALSE(core.motionFlushScheduled);
    EXPECT_FALSE(core.motionCongestionThrottle);
    EXPECT_EQ(core.udpRetryChecksRemaining, 0);
    EXPECT_FALSE(core.motionSecondaryEverProven);
    EXPECT_FALSE(core.lastSentNetworkContext);
    EXPECT_FALSE(core.lastMeshRosterSent);
    EXPECT_TRUE(core.canceledBulkIDs.empty());
    EXPECT_FALSE(core.lastClipboardBatchID);
    EXPECT_EQ(core.pairingStep, PairingStep::peerConfirmed);  // the write no longer counts

    EXPECT_EQ(core.phase, Phase::session);
    // The epoch was set along with the motion fields but survives, unlike motionSendSeq and the
    // cumulative deltas, which start again from zero.
    EXPECT_EQ(core.motionEpoch, 7u);
    EXPECT_EQ(core.reconnectAttempt, 3);
    EXPECT_EQ(core.reconnectGeneration, 9u);
    EXPECT_EQ(core.controlledBy, "machine-b");
    // A running hold has to outlive the reset together with the remote ownership it protects;
    // clearing either would drop the controller role on a short break.
    EXPECT_EQ(core.controlHoldDeadlineNanos, 1u);
    EXPECT_TRUE(core.controlOwnership.isRemote());
    EXPECT_EQ(core.peerCapabilities, 0xffu);
    EXPECT_EQ(core.peerKeyRole, PeerKeyRole::loginWindow);
    EXPECT_TRUE(core.triedDirectEndpoint);
}

// One session's loss handling, without a network: the session holds a control channel over a fake
// connection, and its redials find nobody listening.
struct PeerSessionLoss : ::testing::Test {
    // Members are destroyed in reverse order, so the capture outlives the harness and its
    // teardown. The owner further down is read from the harness and therefore has to be declared
    // after it.
    platform::LogCapture log;
    TwoMacHarness harness;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<sessiontest::RecordingOwner> owner = harness.a.owner;

    // With the jitter at zero the first back-off is exactly 200 ms, which the log lines and clock
    // steps in these tests rely on.
    PeerSessionLoss() {
        owner->setSink(sink);
        owner->setJitter(0);
    }
    // The result is a copy taken at the time of the call, so a test must ask again after each step
    // to see the new state.
    static PeerSession::Core core(const BareSession& bare) { return TwoMacHarness::snapshot(bare.session); }
    // Reports the loss straight to the session without closing the fake connection, so the tests
    // see the loss handling alone.
    static void lose(const BareSession& bare) {
        bare.session->onChannelLost(PeerSession::ChannelKind::control);
    }
    // Counts published statuses of one kind, whichever peer they were published for.
    int statusCount(PeerStatus status) {
        int n = 0;
        for (auto& entry : owner->statuses())
            n += entry.first == status;
        return n;
    }
};

// Bulk and drive channels have their own loss handlers, so a report of either kind here must leave
// the control channel up, publish no status and reset no channels.
TEST_F(PeerSessionLoss, BulkAndDriveLossesOnlyLog) {
    auto bare = BareSession::make(owner, "machine-b");
    bare.session->onChannelLost(PeerSession::ChannelKind::bulk);
    bare.session->onChannelLost(PeerSession::ChannelKind::drive);
    EXPECT_TRUE(log.contains("onChannelLost(.bulk) ignored — routed to onBulkChannelLost"));
    EXPECT_TRUE(log.contains("onChannelLost(.drive) ignored — routed to onDriveChannelLost"));
    EXPECT_TRUE(core(bare).control);
    EXPECT_TRUE(owner->statuses().empty());
    EXPECT_EQ(owner->channelResets(), 0);
}

// Both sessions carry the same machine ID, so the old one must end quietly: clearing the status or
// retiring the peer would hit the live session that took its place.
TEST_F(PeerSessionLoss, LossOnAReplacedSessionStopsItWithoutRetirement) {
    auto old = BareSession::make(owner, "machine-b");
    // The old session leaves the registry before the new one is made, so that the late loss finds
    // another session under machine-b.
    owner->unregister(old.session);
    auto live = BareSession::make(owner, "machine-b");
    lose(old);
    EXPECT_TRUE(log.contains("late channel-loss callback ignored for replaced session"));
    auto state = core(old);
    EXPECT_TRUE(state.finalTeardownStarted);
    EXPECT_TRUE(state.timerStopped);
    EXPECT_FALSE(state.control);
    EXPECT_EQ(state.phase, Phase::idle);
    EXPECT_EQ(owner->countEvent("clearStatus machine-b"), 0);
    EXPECT_TRUE(owner->retired().empty());
    EXPECT_TRUE(core(live).control);
    EXPECT_EQ(core(live).phase, Phase::session);
}

// An outbound session waits when it is not the designated side and the peer dialed recently, since
// both might otherwise dial at once. With the peer's dial not recent, the same side redials. Both
// inbound rows wait, whichever Mac holds the session.
TEST_F(PeerSessionLoss, WhoRedialsAndWhoWaits) {
    struct Row {
        const char* name;
        std::string self;  // this Mac's owner
        PeerSession::Origin::Kind origin;
        bool peerDialedRecently;
        const char* waitLine;  // null: redials
    };
    const Row rows[] = {
        {"designated, peer dialed us", "a", PeerSession::Origin::Kind::outbound, true, nullptr},
        {"not designated, peer dialed us", "b", PeerSession::Origin::Kind::outbound, true,
         "channel lost while the peer is dialing us — awaiting peer re-dial"},
        {"not designated, no recent dial", "b", PeerSession::Origin::Kind::outbound, false, nullptr},
        {"inbound session, peer dialed us", "a", PeerSession::Origin::Kind::inboundSession, true,
         "channel lost on inbound responder — awaiting peer re-dial"},
        {"inbound session, no recent dial", "b", PeerSession::Origin::Kind::inboundSession, false,
         "channel lost on inbound responder — awaiting peer re-dial"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A capture for each row, because a matching line logged by an earlier row would otherwise
        // satisfy the checks below.
        platform::LogCapture caseLog;
        auto& mac = row.self == "a" ? harness.a : harness.b;
        auto& peer = row.self == "a" ? harness.b : harness.a;
        mac.owner->peerDialedRecently = row.peerDialedRecently;
        mac.owner->setJitter(0);
        auto origin = row.origin == PeerSession::Origin::Kind::outbound
                          ? PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", 9))
                          : PeerSession::Origin::inboundSession(peer.identity.fingerprint);
        auto bare = BareSession::make(mac.owner, peer.machineID, true, origin);
        // Taken before the loss, so that the comparison below counts just the dials this loss
        // leads to.
        auto dials = mac.owner->dialsStarted();
        lose(bare);
        // One base delay is enough for the first redial to fire; for the waiting rows it shows
        // that none was scheduled within that time.
        harness.manual->advance(PeerSession::reconnectBaseNanos);
        auto state = core(bare);
        // Waiting or redialing, the session expects to be established again and has let go of the
        // lost connection. A redialing one may already hold a new connection, hence the comparison
        // with the old one.
        EXPECT_TRUE(state.pendingReconnectEstablish);
        EXPECT_FALSE(state.controlConn == bare.connection);
        if (row.waitLine) {
            EXPECT_TRUE(caseLog.contains(row.waitLine));
            EXPECT_EQ(mac.owner->dialsStarted(), dials);
            // A waiting session must not look as if a redial were running, so both marks are clear
            // while pendingReconnectEstablish stays set.
            EXPECT_FALSE(state.teardownRequested);
            EXPECT_FALSE(state.reconnectInFlight);
            EXPECT_FALSE(state.control);
        } else {
            EXPECT_TRUE(caseLog.contains("reconnecting pinned peer (attempt 0, next in 200ms)"));
            EXPECT_EQ(mac.owner->dialsStarted(), dials + 1);
        }
        // Stopped so that its redials end here.
        bare.session->stop(false, false);
        // Later rows use the same owners and machine IDs, so the session is taken out of the
        // registry before the next one is made.
        mac.owner->unregister(bare.session);
    }
}

// Runs three losses in order: an unpinned peer, a pinned peer during this Mac's announced sleep,
// and the same pinned session again once the announcement has lapsed.
TEST_F(PeerSessionLoss, UnpinnedPeersAndOwnSleepRetireInsteadOfRedialing) {
    {
        auto bare = BareSession::make(owner, "machine-x");
        lose(bare);
        EXPECT_TRUE(log.contains("channel lost on unpinned peer — not reconnecting"));
        EXPECT_EQ(owner->retired(), std::vector<std::string>{"machine-x"});
        EXPECT_FALSE(core(bare).reconnectInFlight);
    }
    owner->clearRecords();
    // An age of 100 lies within the 300 s for which an announcement counts, so this loss retires
    // the peer although it is pinned.
    owner->setSleepAnnouncementAge(100);
    auto bare = BareSession::make(owner, "machine-b");
    lose(bare);
    EXPECT_TRUE(
        log.contains("channel lost while our own sleep is announced — retiring instead of re-dialing"));
    EXPECT_EQ(owner->retired(), std::vector<std::string>{"machine-b"});
    EXPECT_FALSE(core(bare).reconnectInFlight);

    // Past 300 s the manager reports no announcement any more: the link is redialed.
    owner->setSleepAnnouncementAge(std::nullopt);
    // The same session loses its channel again. No earlier step of this test redials, so the
    // back-off line can come from this loss alone.
    lose(bare);
    EXPECT_TRUE(log.contains("reconnecting pinned peer (attempt 0, next in 200ms)"));
    bare.session->stop(false, false);
}

// Being pinned on this Mac is not enough for a redial: when the owner reports the peer as silent,
// the session retires it and starts no back-off.
TEST_F(PeerSessionLoss, SilentPeerThatNoLongerPinsUsIsRetired) {
    owner->peerSilent = true;
    auto bare = BareSession::make(owner, "machine-b");
    lose(bare);
    EXPECT_EQ(owner->retired(), std::vector<std::string>{"machine-b"});
    EXPECT_FALSE(log.contains("reconnecting pinned peer"));
}

// Covers the hold that keeps the controller role across a loss, then the two cases in which the
// role ends at once and the sink is told.
TEST_F(PeerSessionLoss, LosingControlWhileDrivingHoldsTheRoleForAPinnedPeerOnly) {
    auto bare = BareSession::make(owner, "machine-b");
    bare.session->applyControlInput(ControlInput::edgeCross({3, 4}), false, ControlFeedOrigin::ordinary());
    // The edge crossing leaves records of its own; they are cleared so that the checks below see
    // what the loss did.
    owner->clearRecords();
    sink->clear();
    lose(bare);
    auto state = core(bare);
    EXPECT_TRUE(log.contains(
        "control channel lost while driving this peer — HOLDING the controller role across the blip"));
    EXPECT_TRUE(state.controlOwnership.isRemote());
    // The manual clock has not moved since the loss, so the deadline can be compared exactly and
    // not just as a range.
    ASSERT_TRUE(state.controlHoldDeadlineNanos);
    EXPECT_EQ(*state.controlHoldDeadlineNanos,
              harness.queues->clock()->uptimeNanos() + Core::controllerHoldNanos);
    EXPECT_TRUE(owner->statuses().empty());
    // During a hold nothing outside the session learns of the loss: no status is published and the
    // sink gets no exit.
    EXPECT_FALSE(sink->called("controllerExited channelLost machine-b"));

    // A second loss, once the redial has begun, keeps the hold.
    harness.manual->advance(PeerSession::reconnectBaseNanos);
    // The clock is now 200 ms further on, so a hold started afresh would carry a later deadline.
    // Equality with the earlier one shows that repeated losses cannot stretch the hold.
    lose(bare);
    EXPECT_TRUE(core(bare).controlOwnership.isRemote());
    EXPECT_EQ(core(bare).controlHoldDeadlineNanos, state.controlHoldDeadlineNanos);
    bare.session->stop(false, false);
    owner->unregister(bare.session);

    struct Row {
        const char* name;
        std::string peer;
        std::optional<int64_t> sleepAge;
    };
    for (const auto& row :
         {Row{"own sleep announced", "machine-b", 100}, Row{"unpinned peer", "machine-x", {}}}) {
        SCOPED_TRACE(row.name);
        // Set for both rows: the second row's empty age also removes the announcement left by the
        // first, so that the missing pin is its sole reason for refusing the hold.
        owner->setSleepAnnouncementAge(row.sleepAge);
        auto other = BareSession::make(owner, row.peer);
        other.session->applyControlInput(ControlInput::edgeCross({3, 4}), false,
                                         ControlFeedOrigin::ordinary());
        sink->clear();
        lose(other);
        EXPECT_FALSE(core(other).controlOwnership.isRemote());
        EXPECT_FALSE(core(other).controlHoldDeadlineNanos);
        EXPECT_TRUE(sink->called("controllerExited channelLost " + row.peer));
        owner->unregister(other.session);
    }
}

// The order matters to the sink: the cursor is coupled again first, then the held input is
// released, and last the controlled state is cleared.
TEST_F(PeerSessionLoss, LossWhileBeingControlledRecouplesTheCursorAndRevokes) {
    auto bare = BareSession::make(owner, "machine-b");
    // Puts the session in the controlled state directly, with one key held by the peer; that key
    // is the single release expected below.
    bare.session->withLock([](PeerSession::Core& core) {
        core.controlledBy = "machine-b";
        core.tracker.down("machine-b", HeldItem::key(3));
    });
    lose(bare);
    EXPECT_FALSE(core(bare).controlledBy);
    auto calls = sink->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "apply cursorDecouple(false) machine-b");
    EXPECT_EQ(calls[1], "releases 1");
    EXPECT_EQ(calls[2], "clearBeingControlled machine-b");
    EXPECT_EQ(statusCount(PeerStatus::discovered), 1);
    bare.session->stop(false, false);
}

// The peer's new control connection on an established session means it started over: this Mac stops
// driving it, and what it held down here as this Mac's controller is released and the peer told.
TEST_F(PeerSessionLoss, AControlAdoptionOnAnEstablishedSessionEndsControlBothWays) {
    for (bool driving : {true, false}) {
        SCOPED_TRACE(driving ? "this Mac drives the peer" : "the peer drives this Mac");
        sink->clear();
        auto bare = BareSession::make(owner, "machine-b");
        if (driving)
            bare.session->applyControlInput(ControlInput::edgeCross({3, 4}), false,
                                            ControlFeedOrigin::ordinary());
        else
            bare.session->withLock([](PeerSession::Core& core) {
                core.controlledBy = "machine-b";
                core.tracker.down("machine-b", HeldItem::key(3));
            });
        // Guards the setup: without it a case that failed to start driving would pass the later
        // checks for nothing.
        ASSERT_EQ(core(bare).controlOwnership.isRemote(), driving);
        auto adopted = std::make_shared<testing::FakeConnection>();
        // No loss is reported before this call, so the adoption itself has to end control in
        // either direction.
        bare.session->attachAdopted(adopted, SessionPurpose::control, 0x77, bare.session->controlQueue(),
                                    PeerKeyRole::main);
        harness.manual->runUntilIdle();
        auto state = core(bare);
        EXPECT_EQ(state.controlConn, adopted);
        EXPECT_FALSE(state.controlOwnership.isRemote());
        EXPECT_FALSE(state.controlledBy);
        if (!driving) {
            EXPECT_TRUE(sink->called("releases 1"));
            EXPECT_TRUE(sink->called("clearBeingControlled machine-b"));
            // The release goes on the new control connection.
            bare.connection = adopted;
            auto sent = bare.takeSentLabels();
            // Searches for the release instead of comparing the whole list, as the new connection
            // may carry other messages too.
            EXPECT_NE(std::find(sent.begin(), sent.end(), "controlRelease"), sent.end());
        }
        bare.session->stop(false, false);
        owner->unregister(bare.session);
    }
}

// Two things can overtake a waiting redial: a control connection adopted from the peer, and a
// stop. Either must clear the in-flight mark and leave the dial count alone.
TEST_F(PeerSessionLoss, ARedialOvertakenByAnAdoptionOrAStopDoesNotDial) {
    auto bare = BareSession::make(owner, "machine-b");
    lose(bare);
    // Read after the loss but before the back-off has passed, so a redial that still fired would
    // raise the count.
    auto dials = owner->dialsStarted();

    // The peer's control connection arrives during the back-off.
    auto adopted = std::make_shared<testing::FakeConnection>();
    bare.session->attachAdopted(adopted, SessionPurpose::control, 0x77, bare.session->controlQueue(),
                                PeerKeyRole::main);
    harness.manual->advance(PeerSession::reconnectBaseNanos);
    EXPECT_EQ(owner->dialsStarted(), dials);
    EXPECT_FALSE(core(bare).reconnectInFlight);
    EXPECT_EQ(core(bare).controlConn, adopted);

    // A stop between the loss and the redial.
    bare.session->withLock([](PeerSession::Core& core) { core.teardownRequested = false; });
    // With teardownRequested cleared above, this loss starts a new redial. The assertion that
    // follows confirms it, as the stop would otherwise have nothing to overtake.
    lose(bare);
    ASSERT_TRUE(core(bare).reconnectInFlight);
    bare.session->stop(false, false);
    // Advances by the longest back-off, so a redial that survived the stop would fire whatever
    // attempt it was on.
    harness.manual->advance(PeerSession::reconnectMaxNanos);
    EXPECT_EQ(owner->dialsStarted(), dials);
    EXPECT_FALSE(core(bare).reconnectInFlight);
    EXPECT_EQ(core(bare).phase, Phase::idle);
}

// The session drives the peer and is driven by it at the same time, so the teardown has both roles
// to end.
TEST_F(PeerSessionLoss, FinalTeardownWithRetirementReleasesBothWaysAndTellsTheManager) {
    auto bare = BareSession::make(owner, "machine-b");
    bare.session->applyControlInput(ControlInput::edgeCross({3, 4}), false, ControlFeedOrigin::ordinary());
    bare.session->withLock([](PeerSession::Core& core) { core.controlledBy = "machine-b"; });
    // The core drops its timer during the stop, so the pointer is copied beforehand to check that
    // the timer was cancelled and not merely let go.
    auto timer = core(bare).timer;
    bare.takeSent();
    owner->clearRecords();
    sink->clear();

    // The second argument asks for retirement; it is what makes the manager records below appear,
    // in contrast to the stops with false elsewhere.
    bare.session->stop(false, true);
    auto state = core(bare);
    EXPECT_FALSE(state.controlOwnership.isRemote());
    EXPECT_FALSE(state.controlledBy);
    EXPECT_EQ(state.phase, Phase::idle);
    EXPECT_TRUE(state.timerStopped);
    EXPECT_FALSE(state.timer);
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_FALSE(state.control);
    EXPECT_TRUE(sink->called("controllerExited channelLost machine-b"));
    EXPECT_TRUE(sink->called("clearBeingControlled machine-b"));
    // Two releases go out, one for each direction of control, so the peer neither stays driven nor
    // goes on driving.
    EXPECT_EQ(bare.takeSentLabels(), (std::vector<std::string>{"controlRelease", "controlRelease"}));
    EXPECT_EQ(owner->countEvent("clearStatus machine-b"), 1);
    EXPECT_EQ(owner->countEvent("meshSessionEnded machine-b"), 1);
    EXPECT_EQ(owner->countEvent("failDragBulkReceives machine-b"), 1);
    EXPECT_EQ(owner->channelResets(), 1);
    // Quiet: nothing is published once the final teardown has begun.
    EXPECT_TRUE(owner->statuses().empty());
}

// A superseded or replaced session ends without retirement: what its controller held down here is
// released all the same, so no key or button stays down.
TEST_F(PeerSessionLoss, FinalTeardownWithoutRetirementKeepsAControllerHeldElsewhere) {
    // The second pass puts another session for machine-b in the registry before the stop, as
    // happens when a session is replaced.
    for (bool heldElsewhere : {false, true}) {
        SCOPED_TRACE(heldElsewhere ? "held by another session" : "held nowhere else");
        owner->clearRegistry();
        sink->clear();
        auto bare = BareSession::make(owner, "machine-b");
        bare.session->withLock([](PeerSession::Core& core) {
            core.controlledBy = "machine-b";
            core.tracker.down("machine-b", HeldItem::key(3));
            core.tracker.down("machine-b", HeldItem::button(1));
        });
        if (heldElsewhere) {
            owner->unregister(bare.session);
            BareSession::make(owner, "machine-b");
        }
        bare.session->stop(false, false);
        EXPECT_FALSE(core(bare).controlledBy);
        // The controlled state belongs to the peer and not to one session, so it is left alone
        // when another session for that peer is registered.
        EXPECT_EQ(sink->called("clearBeingControlled machine-b"), !heldElsewhere);
        // The key and the button make two releases. They happen in both passes, since the held
        // items are tracked in the session that is ending.
        EXPECT_TRUE(sink->called("releases 2"));
        // Works on a snapshot's tracker, so the call does not alter the session; an empty result
        // means the stop left nothing held.
        EXPECT_TRUE(core(bare).tracker.releaseAll("machine-b").empty());
        EXPECT_EQ(owner->countEvent("clearStatus machine-b"), 0);
    }
}

// Over real TLS: when the peer closes its end of the control or the reliable-input connection in order,
// this Mac notices at once (the clock does not move) and redials, not after the liveness window.
// The close reaches this Mac as the end of the stream, or, when it held bytes of ours still unread
// (the close then resets the connection) and this Mac writes before reading the end, as a failed
// write: both are the same loss, so either may be the one seen.
TEST(PeerSessionLossLoopback, APeersOrderlyCloseIsALossAtOnce) {
    for (bool control : {true, false}) {
        SCOPED_TRACE(control ? "control" : "reliable input");
        platform::LogCapture log;
        TwoMacHarness harness;
        harness.listen(harness.b);
        auto dialer = harness.dial(harness.a, harness.b);
        std::shared_ptr<PeerSession> inbound;
        // Waits for the reliable channel on both sides, so that either connection exists and can
        // be closed. The predicate also keeps the inbound session for use below.
        ASSERT_TRUE(harness.pumpUntil([&] {
            inbound = harness.b.owner->session(harness.a.machineID);
            return inbound && TwoMacHarness::snapshot(dialer).reliableChannelReady() &&
                   TwoMacHarness::snapshot(inbound).reliableChannelReady();
        }));
        auto b = TwoMacHarness::snapshot(inbound);
        auto closing = control ? b.controlConn : b.reliableConn;
        // Mac B's session stops listening to this connection before it is cancelled, so that it
        // does not treat its own close as a loss and the reaction seen is Mac A's.
        closing->setStateUpdateHandler(nullptr);
        closing->cancel();
        // pumpUntil waits in real time and leaves the manual clock alone, so a loss found by a
        // liveness timer could not satisfy this.
        ASSERT_TRUE(harness.pumpUntil([&] {
            // Control readiness must go even when the reliable-input connection was the one
            // closed, because either loss resets the whole link. The delay is left out of the
            // matched text since the jitter is not set to zero here.
            return !TwoMacHarness::snapshot(dialer).controlChannelReady() &&
                   log.contains("reconnecting pinned peer (attempt 0,");
        }));
    }
}

// Over real TLS with the manual clock: each time the socket under the control channel goes away, the
// designated side redials after a growing back-off and both sides come back under a new session ID.
TEST(PeerSessionLossLoopback, DesignatedSideRedialsWithBackOffAndBothAreReadyAgain) {
    platform::LogCapture log;
    TwoMacHarness harness;
    harness.a.owner->setJitter(0);
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    // A side whose UDP path is proven before its reliable channel is ready at once; the other waits.
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto inbound = harness.b.owner->session(harness.a.machineID);
        auto readyOrWaiting = [](const std::shared_ptr<PeerSession>& session) {
            auto core = TwoMacHarness::snapshot(session);
            return core.inputReady() || core.inputReadyUdpWaitPending();
        };
        return inbound && readyOrWaiting(dialer) && readyOrWaiting(inbound);
    }));
    // Ends the UDP wait of a side that is still waiting, so that both are ready for input before
    // the first cut.
    harness.manual->advance(PeerSession::udpWaitNanos);
    auto inbound = harness.b.owner->session(harness.a.machineID);
    auto bothReady = [&] {
        return TwoMacHarness::snapshot(dialer).inputReady() && TwoMacHarness::snapshot(inbound).inputReady();
    };
    ASSERT_TRUE(bothReady());
    auto sessionID = TwoMacHarness::snapshot(dialer).sessionID;
    // Takes new snapshots at each call, because every redial brings new connections. Both ends are
    // cancelled with their handlers in place, so both sides notice the loss.
    auto cut = [&] {
        TwoMacHarness::snapshot(dialer).controlConn->cancel();
        TwoMacHarness::snapshot(inbound).controlConn->cancel();
    };

    cut();
    ASSERT_TRUE(harness.pumpUntil([&] {
        return log.contains("reconnecting pinned peer (attempt 0, next in 200ms)") &&
               !TwoMacHarness::snapshot(inbound).control;
    }));
    // Mac B cannot dial this peer: it waits with no channels.
    EXPECT_TRUE(log.contains("channel lost on inbound responder — awaiting peer re-dial"));
    EXPECT_TRUE(TwoMacHarness::snapshot(inbound).pendingReconnectEstablish);

    // The delay doubles from 200 ms up to 6400 ms; the next doubling would give 12800 ms but is
    // capped at 10000 ms. The last entry repeats the cap to show that it holds.
    const uint64_t delaysMs[] = {200, 400, 800, 1600, 3200, 6400, 10000, 10000};
    for (size_t attempt = 0; attempt < std::size(delaysMs); ++attempt) {
        SCOPED_TRACE(attempt);
        auto dials = harness.a.owner->dialsStarted();
        // Stops one nanosecond short of the back-off, so that together with the single nanosecond
        // added below the redial is pinned to its exact time.
        harness.manual->advance(delaysMs[attempt] * ms - 1);
        // The predicate cannot hold, so this simply pumps for 5 ms of real time and gives an early
        // dial the chance to appear.
        harness.pumpUntil([] { return false; }, std::chrono::milliseconds(5));
        EXPECT_EQ(harness.a.owner->dialsStarted(), dials);
        harness.manual->advance(1);
        ASSERT_TRUE(harness.pumpUntil([&] { return harness.a.owner->dialsStarted() == dials + 1; }));
        // Ready again without the clock moving: no wait for the UDP path after a loss.
        ASSERT_TRUE(harness.pumpUntil(bothReady));
        auto a = TwoMacHarness::snapshot(dialer);
        // Compared with the previous round's ID: each establishment gets a new one, and both sides
        // must agree on it.
        EXPECT_NE(a.sessionID, sessionID);
        EXPECT_EQ(a.sessionID, TwoMacHarness::snapshot(inbound).sessionID);
        sessionID = a.sessionID;
        // The last round leaves the link up; another cut would need a ninth delay and leave a
        // redial pending at the end.
        if (attempt + 1 == std::size(delaysMs))
            break;
        cut();
        // The attempt number goes on rising although each round became ready again: after round 0
        // the line reads attempt 1, next in 400ms.
        auto line = "reconnecting pinned peer (attempt " + std::to_string(attempt + 1) + ", next in " +
                    std::to_string(delaysMs[attempt + 1]) + "ms)";
        ASSERT_TRUE(harness.pumpUntil([&] {
            return log.contains(line) && !TwoMacHarness::snapshot(inbound).control;
        })) << line;
    }
    // Mac B keeps one session object throughout and adopts each new connection into it.
    EXPECT_EQ(harness.b.owner->session(harness.a.machineID), inbound);
    // One readiness from the first establishment and eight from the redials, so none was published
    // twice.
    EXPECT_EQ(harness.a.owner->count(PeerStatus::inputReady), 9);
}

}  // namespace
}  // namespace ferrovel
