/*
 * Drives the crossing engine with pointer moves, clock ticks, effects and jumps, and checks the
 * actions it returns together with the state it keeps. A push against an edge passes the gate and
 * yields a feed and a transition; the crossing then stays pending until the peer's enterRemote
 * effect confirms it or a tick gives it up. Coming home suppresses further crossings until the
 * pointer retreats. A drag that carries a generation takes another path: the push only offers a
 * candidate, whose token must later be committed or rolled back. Time stands still unless a test
 * advances the rig, so dwell and timeouts are exact.
 */
#include <gtest/gtest.h>

#include <limits>

#include "FerrovelNet/tests/EdgeCrossingTestRig.h"

namespace ferrovel {
namespace {

using namespace edgetest;

// A push shows as a delta the position does not follow, such as 5 points to the right while the
// pointer stays at 1439. Going from 1439 to 1430 with a delta of -9 is followed in full, so it
// counts as free motion and drops the pinned peer along with its dwell.
TEST(EdgeCrossingEngine, AFollowedMoveIsNotPinnedAndUnpinsTheGate) {
    Rig rig;
    rig.local({1439, 450}, 0, 0);
    EXPECT_EQ(rig.local({1439, 450}, 5, 0), Actions{approach(peer)});
    EXPECT_EQ(rig.engine.gate().pinnedPeer, peer);
    rig.advance(100 * ms);
    EXPECT_TRUE(rig.local({1430, 450}, -9, 0).empty());
    EXPECT_EQ(rig.resolution(), "notPinned");
    EXPECT_EQ(rig.engine.gate().pinnedPeer, std::nullopt);
    // The dwell starts afresh: 20 ms later a push does not cross although 120 ms passed since the first.
    rig.advance(20 * ms);
    EXPECT_EQ(rig.local({1439, 450}, 14, 0), Actions{approach(peer)});
    EXPECT_EQ(rig.resolution(), "approaching peer=bbbb");
}

TEST(EdgeCrossingEngine, APushCrossesOnlyAfterTheDwell) {
    Rig rig;
    EXPECT_TRUE(rig.local({1439, 450}, 0, 0).empty());  // the first position is only a baseline
    // The pushes come at 0, 60 and 119 ms after the first contact, all short of the 120 ms dwell;
    // the push 1 ms later meets it exactly and crosses.
    for (uint64_t t : {0, 60, 59}) {
        rig.advance(t * ms);
        EXPECT_EQ(rig.local({1439, 450}, 5, 0), Actions{approach(peer)});
    }
    EXPECT_TRUE(rig.engine.isLocalActive());
    rig.advance(1 * ms);
    const Actions crossed = rig.local({1439, 450}, 5, 0);
    // The entry point is the reported position plus the delta, taken into the peer's own
    // coordinates: 1439 + 5 = 1444, less the peer's offset of 1440, gives x 4.
    EXPECT_EQ(crossed, (Actions{feed(peer, ControlInput::edgeCross({4, 450})),
                                Action::transition({peer, std::nullopt, Point{4, 450}})}));
    EXPECT_EQ(rig.resolution(), "crossed peer=bbbb");
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    EXPECT_EQ(rig.engine.activeLocalCursor(), (Point{4, 450}));
    // The crossing is active at once but unconfirmed. The pending time starts the 200 ms in which
    // the peer has to answer.
    EXPECT_EQ(rig.engine.crossPendingSince(), (std::pair{peer, rig.now}));
    EXPECT_EQ(rig.engine.confirmationDeadlineNanos(), rig.now + 200 * ms);
    EXPECT_TRUE(rig.engine.returnGuardArmed());
    EXPECT_EQ(rig.engine.returnSeamHomeward(), (Point{-1, 0}));
    EXPECT_EQ(rig.engine.shadowCursor(), rig.engine.virtualCursor());
    EXPECT_FALSE(rig.engine.isReturnApproaching());
}

TEST(EdgeCrossingEngine, LocalPushOutcomes) {
    // One push against a fresh rig: the pointer is first reported at from, then at to with the
    // delta dx. The expected actions and resolution belong to that second report.
    struct Case {
        const char* what;
        Engine::Config config;
        Point from;
        Point to;
        double dx;
        std::function<void(Engine&)> setup;
        Actions expected;
        std::string resolution;
        bool drag = false;
    };
    Engine::Config noDwell = defaults();
    // Without a dwell a single push can cross, so each case shows the one condition that decides
    // it.
    noDwell.gate.dwellNanos = 0;
    Engine::Config noFunnel = noDwell;
    noFunnel.edgeFunnelingEnabled = false;
    const auto nothing = [](Engine&) {};
    // Travel is measured between the two reported positions, not by the delta: 1431 to 1439 is 8
    // points and too fast, 1432 to 1439 is 7 and crosses, though dx is 20 in both. At 1436 a delta
    // of 5 reaches 1441, which is past the seam and so finds the peer, but the pointer itself is
    // not at the edge.
    const Case cases[] = {
        {"a slam of 8 points arrives too fast",
         noDwell,
         {1431, 450},
         {1439, 450},
         20,
         nothing,
         {approach(peer)},
         "arrivedTooFast peer=bbbb"},
        {"7 points of travel is slow enough",
         noDwell,
         {1432, 450},
         {1439, 450},
         20,
         nothing,
         {feed(peer, ControlInput::edgeCross({19, 450})),
          Action::transition({peer, std::nullopt, Point{19, 450}})},
         "crossed peer=bbbb"},
        {"a pointer stopped short of the physical edge",
         noDwell,
         {1436, 450},
         {1436, 450},
         5,
         nothing,
         {approach(peer)},
         "notAtPhysicalEdge peer=bbbb"},
        {"a peer not accepting control is a wall",
         noDwell,
         {1439, 450},
         {1439, 450},
         5,
         [](Engine& e) { e.peersNotAcceptingControl().insert(peer); },
         {approach(peer)},
         "wall peer=bbbb"},
        {"pointer lock holds every crossing",
         noDwell,
         {1439, 450},
         {1439, 450},
         5,
         [](Engine& e) { e.setLockedToScreen(true); },
         {approach(peer)},
         "lockedToScreen"},
        {"nothing beyond the left edge", noDwell, {0, 450}, {0, 450}, -5, nothing, {}, "noDestination"},
        {"without funnelling the peer is still found",
         noFunnel,
         {1439, 450},
         {1439, 450},
         5,
         nothing,
         {feed(peer, ControlInput::edgeCross({4, 450})),
          Action::transition({peer, std::nullopt, Point{4, 450}})},
         "crossed peer=bbbb"},
        {"a drag that cannot be handed over is pinned",
         noDwell,
         {1439, 450},
         {1439, 450},
         5,
         nothing,
         {approach(peer)},
         "dragPinned peer=bbbb",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.config);
        c.setup(rig.engine);
        rig.local(c.from, 0, 0);
        // No generation goes with the drag. The same push with one, as in DragRig::offer, gets a
        // handoff offer instead of being pinned.
        EXPECT_EQ(rig.local(c.to, c.dx, 0, c.drag), c.expected);
        EXPECT_EQ(rig.resolution(), c.resolution);
        // Refused pushes leave no pinned peer behind either, unlike a push that is merely waiting
        // for its dwell.
        EXPECT_EQ(rig.engine.gate().pinnedPeer, std::nullopt);
    }
}

// The first report travels 19 points, from 1420 to 1439, and is refused as a slam. The second
// starts and ends at 1439, so its travel is 0 and it crosses.
TEST(EdgeCrossingEngine, AfterArrivingTooFastTheNextPinnedPushCrosses) {
    Engine::Config config = defaults();
    config.gate.dwellNanos = 0;
    Rig rig(config);
    rig.local({1420, 450}, 0, 0);
    EXPECT_EQ(rig.local({1439, 450}, 30, 0), Actions{approach(peer)});
    EXPECT_EQ(rig.resolution(), "arrivedTooFast peer=bbbb");
    EXPECT_EQ(rig.local({1439, 450}, 5, 0).size(), 2u);
    EXPECT_EQ(rig.resolution(), "crossed peer=bbbb");
}

TEST(EdgeCrossingEngine, ComingHomeSuppressesCrossingsUntilRetreat) {
    Rig rig;
    rig.crossToPeer();
    // The channel is gone, so no edgeExit is fed to the peer; the engine just reports the
    // transition and the snap home.
    EXPECT_EQ(rig.engine.onExternalExit(ExitReason::channelLost, peer),
              (Actions{Action::transition({self, ExitReason::channelLost, std::nullopt}),
                       Action::routerSnappedHome()}));
    EXPECT_TRUE(rig.engine.isLocalActive());
    EXPECT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());
    EXPECT_EQ(rig.engine.crossPendingSince(), std::nullopt);
    EXPECT_EQ(rig.engine.remoteSince(), std::nullopt);

    // Without a remembered direction or peer, pushes are held until the pointer has moved 12 points
    // in any direction from where the suppression was first seen.
    EXPECT_TRUE(rig.local({1439, 450}, 5, 0).empty());
    EXPECT_EQ(rig.resolution(), "suppressedByRetreatGuard peer=bbbb");
    EXPECT_EQ(rig.engine.retreatAnchor(), (Point{1439, 450}));
    // 1428 is 11 points from the anchor at 1439, one too few, and returning to the edge does not
    // lift the hold.
    rig.local({1428, 450}, -11, 0);
    EXPECT_TRUE(rig.local({1439, 450}, 11, 0).empty());
    rig.local({1439, 450}, 5, 0);
    EXPECT_EQ(rig.resolution(), "suppressedByRetreatGuard peer=bbbb");
    EXPECT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());

    // 1427 is exactly 12 points from the anchor, and that is enough.
    rig.local({1427, 450}, -12, 0);
    EXPECT_FALSE(rig.engine.isCrossSuppressedUntilRetreat());
    rig.local({1439, 450}, 12, 0);
    // Lifting the suppression does not waive the dwell, so the first push afterwards approaches
    // and does not cross.
    EXPECT_EQ(rig.local({1439, 450}, 5, 0), Actions{approach(peer)});
}

TEST(EdgeCrossingEngine, ADragPinnedAtASeamHoldsThatSeamOnly) {
    Engine::Config config = defaults();
    config.gate.dwellNanos = 0;
    Rig rig(config);
    rig.local({1439, 450}, 0, 0);
    // Being pinned also arms the retreat guard with a direction and a peer. That is why the plain
    // push below, with no drag, is held at this seam while the top edge stays open.
    EXPECT_EQ(rig.local({1439, 450}, 5, 0, true), Actions{approach(peer)});
    EXPECT_EQ(rig.resolution(), "dragPinned peer=bbbb");
    EXPECT_EQ(rig.engine.retreatGuardInward(), (Point{-1, 0}));
    EXPECT_EQ(rig.engine.retreatPeer(), peer);

    EXPECT_TRUE(rig.local({1439, 450}, 5, 0).empty());
    EXPECT_EQ(rig.resolution(), "suppressedByRetreatGuard peer=bbbb");
    // The top edge leads to another Mac in another direction: not held.
    rig.local({1439, 1}, 0, -449);
    // The move before stops at y 1, so this push travels 1 point. Going from 450 to 0 in one
    // report would count as arriving too fast.
    EXPECT_EQ(rig.local({1439, 0}, 0, -5).size(), 2u);
    EXPECT_EQ(rig.resolution(), "crossed peer=cccc");
}

TEST(EdgeCrossingEngine, TickGivesUpAnUnconfirmedCrossing) {
    struct Case {
        const char* what;
        uint64_t timeout;
        int64_t offset;  // from the crossing
        bool expired;
    };
    // The timeout is inclusive: 199 ms holds and 200 ms expires. A clock behind the crossing acts
    // as if no time had passed, which is less than 200 ms but already meets a timeout of 0.
    const Case cases[] = {
        {"before the timeout", 200 * ms, 199 * int64_t(ms), false},
        {"at the timeout", 200 * ms, 200 * int64_t(ms), true},
        {"a clock behind the crossing", 200 * ms, -5 * int64_t(ms), false},
        {"no timeout, even with the clock behind", 0, -5 * int64_t(ms), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Engine::Config config = defaults();
        config.confirmTimeoutNanos = c.timeout;
        Rig rig(config);
        // These cases use the default dwell, so crossing takes a first push, 120 ms of waiting and
        // a second push. The offset counts from that second push.
        rig.local({1439, 450}, 0, 0);
        rig.local({1439, 450}, 5, 0);
        rig.advance(120 * ms);
        ASSERT_EQ(rig.local({1439, 450}, 5, 0).size(), 2u);
        const Actions actions = rig.engine.onTick(rig.now + c.offset);
        if (c.expired) {
            EXPECT_EQ(actions, (Actions{Action::transition({self, ExitReason::controlLost, std::nullopt}),
                                        Action::routerSnappedHome()}));
            EXPECT_TRUE(rig.engine.isLocalActive());
        } else {
            EXPECT_TRUE(actions.empty());
            EXPECT_EQ(rig.engine.activeMachine(), peer);
        }
    }
    // With no crossing pending, a tick has nothing to give up.
    Rig idle;
    EXPECT_TRUE(idle.engine.onTick(idle.now).empty());
}

TEST(EdgeCrossingEngine, EffectsConfirmAndEndTheStint) {
    Rig rig;
    rig.local({1439, 450}, 0, 0);
    rig.local({1439, 450}, 5, 0);
    rig.advance(120 * ms);
    rig.local({1439, 450}, 5, 0);
    // Only the machine being crossed to can confirm; the same effect from the third Mac leaves the
    // crossing pending.
    EXPECT_TRUE(rig.engine.onEffect(ControlEffect::enterRemote(), third, rig.now).empty());
    EXPECT_TRUE(rig.engine.crossPendingSince().has_value());
    rig.advance(7 * ms);
    EXPECT_TRUE(rig.engine.onEffect(ControlEffect::enterRemote(), peer, rig.now).empty());
    EXPECT_EQ(rig.engine.crossPendingSince(), std::nullopt);
    // The stint is dated from the confirmation, which comes 7 ms after the crossing. The clock is
    // advanced in between so that the two times differ.
    EXPECT_EQ(rig.engine.remoteSince(), rig.now);
    EXPECT_TRUE(rig.engine.onEffect(ControlEffect::exitRemote(), third, rig.now).empty());
    // Neither an exit from a machine that is not active nor a panicRelease from the active one
    // ends the stint.
    EXPECT_TRUE(rig.engine.onEffect(ControlEffect::panicRelease(), peer, rig.now).empty());
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    // The exit effect brings the router home without a transition action, in contrast to
    // onExternalExit, which returns both.
    EXPECT_EQ(rig.engine.onEffect(ControlEffect::exitRemote(), peer, rig.now),
              Actions{Action::routerSnappedHome()});
    EXPECT_TRUE(rig.engine.isLocalActive());
    EXPECT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());
    EXPECT_FALSE(rig.engine.returnGuardArmed());
    EXPECT_EQ(rig.engine.shadowCursor(), std::nullopt);
}

TEST(EdgeCrossingEngine, ReturnNowAsksAndChangesNothing) {
    Rig rig;
    EXPECT_TRUE(rig.engine.returnNow().empty());
    rig.crossToPeer();
    const Point cursor = rig.engine.virtualCursor();
    const auto remoteSince = rig.engine.remoteSince();
    // The engine asks the peer to let go and announces the transition, yet stays on the peer.
    // Control comes home later through another call, such as onEffect with exitRemote.
    EXPECT_EQ(rig.engine.returnNow(),
              (Actions{feed(peer, ControlInput::edgeExit()),
                       Action::transition({self, ExitReason::hotkey, std::nullopt})}));
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    EXPECT_EQ(rig.engine.virtualCursor(), cursor);
    EXPECT_EQ(rig.engine.remoteSince(), remoteSince);
    EXPECT_TRUE(rig.engine.returnGuardArmed());
}

TEST(EdgeCrossingEngine, JumpsFromHomeAndBetweenPeers) {
    Rig rig;
    // Three jumps that do nothing: to the machine already active, with the last argument true, and
    // to a machine the engine does not know.
    EXPECT_TRUE(rig.engine.jumpTo(self, {5, 5}, rig.now, false).empty());
    EXPECT_TRUE(rig.engine.jumpTo(peer, {5, 5}, rig.now, true).empty());
    EXPECT_TRUE(rig.engine.jumpTo(MachineID("stranger"), {5, 5}, rig.now, false).empty());

    // The target is clamped onto the peer's screens. They end at y 2160, which is itself outside,
    // so 5000 becomes the largest value below 2160.
    EXPECT_EQ(rig.engine.jumpTo(peer, {100, 5000}, rig.now, false),
              (Actions{feed(peer, ControlInput::edgeCross({100, nextBelow(2160)})),
                       Action::transition({peer, std::nullopt, Point{100, nextBelow(2160)}})}));
    EXPECT_EQ(rig.engine.remoteSince(), std::nullopt);
    EXPECT_TRUE(rig.engine.jumpTo(peer, {5, 5}, rig.now, false).empty());  // already there

    rig.advance(50 * ms);
    // The old peer is told to exit before the new one is told to enter, so the order of the two
    // feeds matters.
    EXPECT_EQ(rig.engine.jumpTo(third, {20, 30}, rig.now, false),
              (Actions{feed(peer, ControlInput::edgeExit()), feed(third, ControlInput::edgeCross({20, 30})),
                       Action::transition({third, ExitReason::handoff, Point{20, 30}})}));
    // A jump between peers dates the new stint at once, although its crossing is still pending. A
    // jump from home leaves remoteSince empty, as checked above.
    EXPECT_EQ(rig.engine.remoteSince(), rig.now);
    EXPECT_EQ(rig.engine.crossPendingSince(), (std::pair{third, rig.now}));
    // The third Mac lies 900 points above this one, so its local point (20, 30) is y 30 - 900 =
    // -870 in the shared plane. A jump passes through no seam, hence no homeward direction.
    EXPECT_EQ(rig.engine.shadowCursor(), (Point{20, -870}));
    EXPECT_EQ(rig.engine.returnSeamHomeward(), std::nullopt);
}

TEST(EdgeCrossingEngine, PlacementUpdates) {
    {
        SCOPED_TRACE("the shadow cursor keeps its local point when the peer moves");
        Rig rig;
        rig.crossToPeer(450);
        LayoutPlacement moved = placement();
        // The peer moves down by 100. Its local point (4, 450) is kept, so the shadow goes from
        // (1444, 450) to (1444, 550) in the shared plane.
        moved.offsets[peer] = Point{1440, 100};
        const auto revalidation = rig.engine.applyPlacementUpdate(moved, std::nullopt);
        EXPECT_FALSE(revalidation && revalidation->snappedHome);
        EXPECT_EQ(rig.engine.shadowCursor(), (Point{1444, 550}));
        EXPECT_EQ(rig.engine.virtualRectsByMachine().at(peer).front(), (Rect{1440, 100, 1920, 1080}));
    }
    {
        SCOPED_TRACE("the active peer leaves the placement");
        Rig rig;
        rig.crossToPeer(450);
        LayoutPlacement without = placement();
        without.machines.erase(peer);
        without.offsets.erase(peer);
        const auto revalidation = rig.engine.applyPlacementUpdate(without, std::nullopt);
        ASSERT_TRUE(revalidation.has_value());
        EXPECT_TRUE(revalidation->snappedHome);
        EXPECT_EQ(revalidation->releasePeer, peer);
        EXPECT_TRUE(rig.engine.isLocalActive());
        EXPECT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());
        // The peer vanished without a seam being crossed, so the suppression has no direction to
        // remember.
        EXPECT_EQ(rig.engine.retreatGuardInward(), std::nullopt);
        EXPECT_EQ(rig.engine.shadowCursor(), std::nullopt);
        EXPECT_FALSE(rig.engine.returnGuardArmed());
        EXPECT_EQ(rig.engine.virtualRectsByMachine().count(peer), 0u);
    }
}

TEST(EdgeCrossingEngine, TextForms) {
    // Numbers are written with one decimal. 12.34 becomes 12.3, and 0.05, stored as slightly more
    // than that, becomes 0.1.
    EXPECT_EQ(Rung::returnEroded(12.34, 0, -3, 0.05).rawValue(),
              "returnEroded progress 12.3\u21920.0 d=(-3.0,0.1)");
    // 2.25 is an exact tie and rounds away from zero to 2.3, where rounding ties to even would
    // give 2.2. A small negative value keeps its sign as -0.0.
    EXPECT_EQ(Rung::hopEroded(2.25, -0.04, 1e-9, 123456.78).rawValue(),
              "hopEroded progress 2.3\u2192-0.0 d=(0.0,123456.8)");
    EXPECT_EQ(Rung::of(Rung::Kind::shadowShortOfSeamAtCommit).rawValue(), "shadowShortOfSeamAtCommit");
    EXPECT_EQ(Resolution::of(Resolution::Kind::suppressedByRetreatGuard).rawValue(),
              "suppressedByRetreatGuard peer=none");
    EXPECT_EQ(Resolution::of(Resolution::Kind::blocked, MachineID("ab")).rawValue(), "blocked peer=ab");
    // The peer is cut to four characters, not four bytes: the accented letters take two bytes
    // each, so the kept part is six bytes long.
    EXPECT_EQ(Resolution::of(Resolution::Kind::dragHandoffOffered, MachineID("\u00e9t\u00e9-mac")).rawValue(),
              "dragHandoffOffered peer=\u00e9t\u00e9-");
    EXPECT_EQ(Resolution::of(Resolution::Kind::noDestination).rawValue(), "noDestination");
}

TEST(EdgeCrossingEngine, DominantAxisDirection) {
    // When both axes are equally long the horizontal one wins; a zero vector has no direction at
    // all.
    EXPECT_EQ(Engine::dominantAxisDirection({3, -3}), (Point{1, 0}));
    EXPECT_EQ(Engine::dominantAxisDirection({-0.5, 2}), (Point{0, 1}));
    EXPECT_EQ(Engine::dominantAxisDirection({0, -2}), (Point{0, -1}));
    EXPECT_EQ(Engine::dominantAxisDirection({-1, 0}), (Point{-1, 0}));
    EXPECT_EQ(Engine::dominantAxisDirection({0, 0}), std::nullopt);
}

// Drag seams.

struct DragRig : Rig {
    // The configuration has to reach the base class constructor, so a lambda builds it there. The
    // body then reports a first position at the seam, which serves as the baseline for the first
    // push.
    DragRig()
        : Rig([] {
              Engine::Config c = defaults();
              c.gate.dwellNanos = 0;
              return c;
          }()) {
        local({1439, 450}, 0, 0);
    }
    // Back 12 points from the seam, far enough to lift a suppression, and up against it again.
    void retreat() {
        // The report with no delta comes first so that the retreat is measured from 1439: 12
        // points to the left is x 1427.
        local({1439, 450}, 0, 0);
        local({1427, 450}, -12, 0);
        local({1439, 450}, 12, 0);
    }
    // A local drag with a generation pushed at the peer's seam.
    Actions offer(uint64_t generation = 7) { return local({1439, 450}, 5, 0, true, generation); }
};

uint64_t tokenOf(const Actions& actions) {
    // Throws if there is no action or the first one is not a drag seam, so call it only on the
    // result of an offer.
    return std::get<Action::DragSeam>(actions.at(0).value).candidate.token;
}

TEST(EdgeCrossingDragSeams, LocalOfferLatchesOneCandidate) {
    DragRig rig;
    const Actions offered = rig.offer();
    EXPECT_EQ(offered, Actions{Action::dragSeam({1, self, peer, Point{4, 450}, 7})});
    EXPECT_EQ(rig.resolution(), "dragHandoffOffered peer=bbbb");
    EXPECT_TRUE(rig.engine.isLocalActive());
    // The candidate holds the token, both machines, the entry point and the drag's generation. The
    // pointer stays on this Mac until the candidate is committed.
    EXPECT_EQ(rig.engine.pendingDragSeam(), (Engine::DragSeamCandidate{1, self, peer, Point{4, 450}, 7}));
    EXPECT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());
    EXPECT_EQ(rig.engine.retreatGuardInward(), (Point{-1, 0}));
    EXPECT_EQ(rig.engine.retreatPeer(), peer);
    // A second contact while latched offers nothing new; suppression holds the seam anyway.
    EXPECT_TRUE(rig.offer().empty());
    EXPECT_EQ(rig.resolution(), "suppressedByRetreatGuard peer=bbbb");
}

TEST(EdgeCrossingDragSeams, TokensRiseSkipZeroAndNeverFall) {
    DragRig rig;
    EXPECT_EQ(tokenOf(rig.offer()), 1u);
    // A latched candidate blocks the next offer, and rolling it back leaves the seam suppressed,
    // so both the rollback and the retreat are needed before token 2 can be issued.
    ASSERT_TRUE(rig.engine.rollbackHop(1));
    rig.retreat();
    EXPECT_EQ(tokenOf(rig.offer()), 2u);

    rig.engine.raiseSeamTokenFloor(1);
    // Token 2 has already been issued, so this value is the last token used and an offer steps
    // past it. A floor of 1 is below it and changes nothing.
    EXPECT_EQ(rig.engine.nextNativeDragCandidateToken(), 2u);
    rig.engine.raiseSeamTokenFloor(std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(rig.engine.rollbackHop(2));
    rig.retreat();
    // One past the maximum wraps to 0, which is skipped, so the next token is 1.
    EXPECT_EQ(tokenOf(rig.offer()), 1u);

    DragRig restored;
    restored.engine.restorePendingDragSeam({40, self, peer, Point{4, 450}, 9});
    EXPECT_EQ(restored.engine.nextNativeDragCandidateToken(), 40u);
    EXPECT_EQ(restored.engine.pendingDragSeam(),
              (Engine::DragSeamCandidate{40, self, peer, Point{4, 450}, 9}));
    EXPECT_EQ(restored.engine.retreatGuardInward(), (Point{-1, 0}));  // back from the peer onto this Mac
    EXPECT_EQ(restored.engine.retreatPeer(), peer);
    // Restoring a candidate with a lower token does not pull the counter back from 40.
    restored.engine.restorePendingDragSeam({3, self, peer, Point{4, 450}, 9});
    EXPECT_EQ(restored.engine.nextNativeDragCandidateToken(), 40u);
}

TEST(EdgeCrossingDragSeams, CommitNeedsThePrimaryButtonAndTheRightToken) {
    DragRig rig;
    const uint64_t token = tokenOf(rig.offer());
    // A refused commit, whether for a released button or a wrong token, leaves the candidate
    // latched, so the right call can still succeed.
    EXPECT_FALSE(rig.engine.commitBoundHop(token, false));
    EXPECT_FALSE(rig.engine.commitBoundHop(token + 1, true));
    EXPECT_TRUE(rig.engine.isLocalActive());
    EXPECT_TRUE(rig.engine.pendingDragSeam().has_value());

    EXPECT_TRUE(rig.engine.commitBoundHop(token, true));
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    EXPECT_EQ(rig.engine.activeLocalCursor(), (Point{4, 450}));
    EXPECT_FALSE(rig.engine.pendingDragSeam().has_value());
    EXPECT_TRUE(rig.engine.hasCommittedDragHop());
    EXPECT_TRUE(rig.engine.returnGuardArmed());
    EXPECT_EQ(rig.engine.returnSeamHomeward(), (Point{-1, 0}));
    EXPECT_EQ(rig.engine.remoteSince(), std::nullopt);
    EXPECT_FALSE(rig.engine.isCrossSuppressedUntilRetreat());
    // Committing uses up the candidate, so the same token cannot be committed twice. It can still
    // be rolled back, as shown next.
    EXPECT_FALSE(rig.engine.commitBoundHop(token, true));

    // Rolling the committed hop back puts the pointer where the drag left this Mac.
    EXPECT_FALSE(rig.engine.rollbackHop(token + 1));
    EXPECT_TRUE(rig.engine.rollbackHop(token));
    EXPECT_TRUE(rig.engine.isLocalActive());
    EXPECT_EQ(rig.engine.activeLocalCursor(), (Point{1439, 450}));
    EXPECT_FALSE(rig.engine.hasCommittedDragHop());
    EXPECT_EQ(rig.engine.shadowCursor(), std::nullopt);
}

TEST(EdgeCrossingDragSeams, RollingBackAnOwnCandidateOnlySuppresses) {
    DragRig rig;
    const uint64_t token = tokenOf(rig.offer());
    // Moves 9 of the 12 points a retreat takes. The rollback then clears the anchor, so these
    // points do not count toward the retreat that follows it.
    rig.local({1430, 450}, -9, 0);  // partly retreated
    EXPECT_TRUE(rig.engine.rollbackHop(token));
    EXPECT_FALSE(rig.engine.rollbackHop(token));
    // A candidate that starts on this Mac relies on the retreat guard alone; the retry guard is
    // for drags rolled back between two peers.
    EXPECT_FALSE(rig.engine.hasRetryGuard());
    EXPECT_FALSE(rig.engine.pendingDragSeam().has_value());
    EXPECT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());
    EXPECT_EQ(rig.engine.retreatAnchor(), std::nullopt);
    EXPECT_EQ(rig.engine.retreatGuardInward(), (Point{-1, 0}));
    EXPECT_EQ(rig.engine.retreatPeer(), peer);
}

}  // namespace
}  // namespace ferrovel
