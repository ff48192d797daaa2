/*
 * Feeds deltas to the engine while a peer is active and checks whether they end as plain motion, a
 * return home, a hop to another peer or a drag offer. Progress toward a seam builds from pushes
 * past it, once the grace after arrival is over and the shadow cursor has reached the edge. A
 * return needs its distance and its dwell, and moving away takes progress back. A drag offer keeps
 * its candidate latched until its token is committed or rolled back. The tests start beside a seam
 * through two helpers, and a random walk at the end checks the rules together.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelNet/tests/EdgeCrossingTestRig.h"

namespace ferrovel {
namespace {

using namespace edgetest;

// On the peer, past the grace, with the real and shadow cursors at the home seam (x 1440).
Rig atHomeSeam(Engine::Config config = defaults()) {
    Rig rig(config);
    rig.crossToPeer(450);
    // Taking the grace from the configuration lands exactly at its end, where returns and hops
    // begin to count. The crossing entered at x 1444, so 4 points to the left reaches the seam at
    // 1440.
    rig.advance(config.returnCrossGraceNanos);
    rig.remote(-4, 0);
    return rig;
}

// On the peer, past the grace, at the peer's right seam toward the fourth Mac (x 3360).
Rig atFourthSeam(Engine::Config config = defaults()) {
    Rig rig(config);
    rig.crossToPeer(450);
    rig.advance(config.returnCrossGraceNanos);
    // 1444 + 1915 = 3359, one point inside the peer's right edge, as its screens end at 3360.
    rig.remote(1915, 0);
    return rig;
}

TEST(EdgeCrossingRemoteMove, NothingWhileThisMacIsActive) {
    Rig rig;
    EXPECT_TRUE(rig.remote(50, 0).empty());
    EXPECT_EQ(rig.engine.virtualCursor(), (Point{700, 450}));
}

TEST(EdgeCrossingRemoteMove, LocalMovesForwardWhileAPeerIsActive) {
    Rig rig;
    rig.crossToPeer(450);
    EXPECT_TRUE(rig.local({0, 0}, 30, 20).empty());  // the absolute position is ignored
    EXPECT_EQ(rig.engine.virtualCursor(), (Point{1474, 470}));
}

TEST(EdgeCrossingRemoteMove, WithinTheGraceNoReturnAndNoHop) {
    Rig rig;
    rig.crossToPeer(450);
    rig.advance(299 * ms);
    EXPECT_TRUE(rig.remote(-30, 0).empty());
    EXPECT_EQ(rig.rung(), "withinGrace");
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    EXPECT_EQ(rig.engine.virtualCursor(), (Point{1440, 450}));
    // From 1440 this reaches 3359. The ten pushes that follow add up to 40 points, far more than a
    // hop takes, but none of them count within the grace.
    rig.remote(1919, 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(rig.remote(4, 0).empty());
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    EXPECT_EQ(rig.engine.hopProgress(), 0);

    // A clock behind the arrival is within the grace too.
    Rig behind;
    behind.crossToPeer(450);
    // A time before the arrival must count as very early, not as a huge elapsed time.
    behind.advance(-50 * int64_t(ms));
    EXPECT_TRUE(behind.remote(-30, 0).empty());
    EXPECT_EQ(behind.rung(), "withinGrace");
}

TEST(EdgeCrossingRemoteMove, AShadowStillTravellingOnlyApproaches) {
    Rig rig;
    rig.crossToPeer(450);
    rig.advance(300 * ms);
    EXPECT_TRUE(rig.remote(100, 0).empty());
    // From x 1544 this push would end at 1434 and is clamped to 1440. The shadow covers 104 points
    // on the way, so the push signals the approach but adds no return distance.
    EXPECT_EQ(rig.remote(-110, 0), Actions{approach(peer)});
    EXPECT_EQ(rig.rung(), "shadowStillTravelling");
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    EXPECT_EQ(rig.engine.virtualCursor(), (Point{1440, 450}));
    EXPECT_EQ(rig.engine.returnProgress(), 0);
}

TEST(EdgeCrossingRemoteMove, PushesBuildReturnDistanceAndComeHome) {
    // Each push adds 5 points, so three of them reach 15 and the fourth meets the distance of 20.
    // With no dwell it comes home at once.
    Engine::Config config = defaults();
    config.returnDistance = 20;
    config.returnDwellNanos = 0;
    Rig rig = atHomeSeam(config);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig.remote(-5, 0), Actions{approach(peer)});
        EXPECT_EQ(rig.rung(), "distanceNotMet");
        EXPECT_EQ(rig.engine.returnProgress(), 5.0 * i);
        EXPECT_TRUE(rig.engine.isReturnApproaching());
    }
    // The pointer lands where the last push would have carried it: 1440 - 5 = 1435, now on this
    // Mac.
    EXPECT_EQ(rig.remote(-5, 0),
              (Actions{feed(peer, ControlInput::edgeExit()),
                       Action::transition({self, ExitReason::geometricReturn, Point{1435, 450}})}));
    EXPECT_EQ(rig.rung(), "returnedHome");
    EXPECT_TRUE(rig.engine.isLocalActive());
    EXPECT_FALSE(rig.engine.returnGuardArmed());
    EXPECT_EQ(rig.engine.remoteSince(), std::nullopt);
    EXPECT_EQ(rig.engine.shadowCursor(), std::nullopt);

    // Home again, the seam just crossed stays shut until the pointer retreats; the top edge is open.
    EXPECT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());
    EXPECT_EQ(rig.engine.retreatGuardInward(), (Point{-1, 0}));
    EXPECT_EQ(rig.engine.retreatPeer(), peer);
    rig.local({1439, 450}, 0, 0);
    EXPECT_TRUE(rig.local({1439, 450}, 5, 0).empty());
    EXPECT_EQ(rig.resolution(), "suppressedByRetreatGuard peer=bbbb");
    rig.local({1439, 0}, 0, -450);
    EXPECT_EQ(rig.local({1439, 0}, 0, -5), Actions{approach(third)});
}

TEST(EdgeCrossingRemoteMove, TheReturnDwellHoldsTheCommit) {
    Rig rig = atHomeSeam();
    // Five pushes of 6 points meet the distance while the clock stands still, so the dwell starts
    // now and is all that is missing.
    for (int i = 0; i < 5; ++i)
        rig.remote(-6, 0);
    EXPECT_EQ(rig.engine.returnProgress(), 30);
    EXPECT_EQ(rig.rung(), "dwellNotMet");
    EXPECT_EQ(rig.engine.returnDwellSince(), rig.now);
    rig.advance(119 * ms);
    // At 119 ms the push is still held; the one at 120 ms commits. Each check is made by a push,
    // so waiting alone does not bring the pointer home.
    EXPECT_EQ(rig.remote(-1, 0), Actions{approach(peer)});
    EXPECT_EQ(rig.rung(), "dwellNotMet");
    rig.advance(1 * ms);
    EXPECT_EQ(rig.remote(-1, 0).size(), 2u);
    EXPECT_EQ(rig.rung(), "returnedHome");
}

TEST(EdgeCrossingRemoteMove, MovingAwayErodesProgress) {
    Engine::Config config = defaults();
    config.returnDwellNanos = 0;
    Rig rig = atHomeSeam(config);
    rig.remote(-5, 0);
    rig.remote(-5, 0);
    ASSERT_EQ(rig.engine.returnProgress(), 10);
    // Three points away from the seam take three points of progress, from 10 down to 7, and the
    // rung records both values.
    EXPECT_TRUE(rig.remote(3, 0).empty());
    EXPECT_EQ(rig.engine.lastReturnRung(), Rung::returnEroded(10, 7, 3, 0));
    EXPECT_EQ(rig.rung(), "returnEroded progress 10.0\u21927.0 d=(3.0,0.0)");
    // Motion along the seam erodes nothing.
    rig.remote(0, 10);
    EXPECT_EQ(rig.engine.returnProgress(), 7);
    // Leaving the edge drops the dwell timer and the shadow follows.
    EXPECT_EQ(rig.engine.shadowCursor(), (Point{1443, 460}));
}

TEST(EdgeCrossingRemoteMove, AHopNeedsRetreatDistancePastTheSeam) {
    Rig rig = atFourthSeam();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The first push goes from 3359 to 3363, which is 3 points past the seam, and the next two
        // add 4 each: 11, one short of the 12 needed. The fourth push hops.
        EXPECT_TRUE(rig.remote(4, 0).empty());
        EXPECT_EQ(rig.engine.hopDestination(), fourth);
        EXPECT_EQ(rig.engine.hopSeamOutward(), (Point{1, 0}));
    }
    // The cursor is held just below 3360, a hair inside the screen, so progress and the entry
    // point are compared with a small tolerance.
    EXPECT_NEAR(rig.engine.hopProgress(), 11, 1e-9);
    const Point entry{4, 450};
    const Actions hopped = rig.remote(4, 0);
    ASSERT_EQ(hopped.size(), 3u);
    EXPECT_EQ(hopped[0], feed(peer, ControlInput::edgeExit()));
    const auto& crossing = std::get<Action::Feed>(hopped[1].value);
    EXPECT_EQ(crossing.peer, fourth);
    const Point at = std::get<ControlInput::EdgeCross>(crossing.input.value).entry;
    EXPECT_NEAR(at.x, entry.x, 1e-9);
    EXPECT_EQ(at.y, entry.y);
    const auto& info = std::get<Action::Transition>(hopped[2].value).info;
    EXPECT_EQ(info.target, fourth);
    EXPECT_EQ(info.reason, ExitReason::handoff);
    EXPECT_EQ(rig.engine.activeMachine(), fourth);
    EXPECT_EQ(rig.engine.remoteSince(), rig.now);
    EXPECT_EQ(rig.engine.crossPendingSince(), (std::pair{fourth, rig.now}));
    EXPECT_EQ(rig.engine.returnSeamHomeward(), (Point{-1, 0}));
    EXPECT_EQ(rig.engine.hopProgress(), 0);

    // A peer refusing control is never hopped to.
    Rig refused = atFourthSeam();
    // Even 40 points of pushing, over three times the distance, do not hop to a peer that refuses
    // control.
    refused.engine.peersNotAcceptingControl().insert(fourth);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(refused.remote(4, 0).empty());
    EXPECT_EQ(refused.engine.activeMachine(), peer);
}

TEST(EdgeCrossingRemoteMove, AShadowStillTravellingBuildsNoHopProgress) {
    Engine::Config config = defaults();
    Rig rig(config);
    rig.crossToPeer(450);
    rig.advance(300 * ms);
    rig.remote(1906, 0);  // 10 points short of the seam
    // The shadow travels 9 points to the edge in one push: no progress toward the hop.
    rig.remote(1, 0);
    // From 3351 this push aims at 3372, a full 12 points past the seam, but the shadow is still on
    // its way to the edge, so none of it counts.
    EXPECT_TRUE(rig.remote(21, 0).empty());
    EXPECT_EQ(rig.engine.hopProgress(), 0);
    EXPECT_EQ(rig.engine.activeMachine(), peer);
}

TEST(EdgeCrossingRemoteMove, AnUntransferableDragCannotComeHome) {
    Rig rig = atHomeSeam();
    for (int i = 0; i < 4; ++i) {
        // The drag comes without a generation, so it can neither return nor be offered. The pushes
        // do not even signal an approach.
        EXPECT_TRUE(rig.remote(-10, 0, true).empty());
        EXPECT_EQ(rig.rung(), "dragCannotHandOver");
        EXPECT_EQ(rig.engine.virtualCursor(), (Point{1440, 450}));
        EXPECT_EQ(rig.engine.activeMachine(), peer);
    }
}

TEST(EdgeCrossingRemoteMove, AMoveBetweenTwoDisplaysOfThePeerIsOrdinary) {
    Rig rig = atHomeSeam();
    // y goes from 450 to 1150, past the bottom of the peer's first display at 1080 and onto
    // another one. The machine stays the same, so no seam is involved.
    EXPECT_TRUE(rig.remote(10, 700).empty());
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    EXPECT_EQ(rig.engine.virtualCursor(), (Point{1450, 1150}));
    EXPECT_EQ(rig.engine.activeLocalCursor(), (Point{10, 1150}));
}

TEST(EdgeCrossingRemoteMove, PointerLockHoldsTheHomeSeam) {
    Rig rig = atHomeSeam();
    rig.engine.setLockedToScreen(true);
    EXPECT_TRUE(rig.remote(-10, 0).empty());
    EXPECT_EQ(rig.rung(), "lockedToScreen");
    EXPECT_TRUE(rig.engine.isHoldingHomeSeamForLock());
    // The second value is the distance retreated so far. The moves below take it through 11, which
    // still holds, to 12, which lets go.
    EXPECT_EQ(rig.engine.lockHomeSeamHold(), (std::pair{peer, 0.0}));
    rig.remote(11, 0);
    EXPECT_TRUE(rig.engine.isHoldingHomeSeamForLock());
    rig.remote(1, 0);  // 12 points away from the seam
    EXPECT_FALSE(rig.engine.isHoldingHomeSeamForLock());
    rig.engine.setLockedToScreen(true);
    rig.remote(-30, 0);
    // Unlocking clears the hold at once, without any retreat.
    rig.engine.setLockedToScreen(false);
    EXPECT_EQ(rig.engine.lockHomeSeamHold(), std::nullopt);
}

uint64_t tokenOf(const Actions& actions) {
    return std::get<Action::DragSeam>(actions.at(0).value).candidate.token;
}

TEST(EdgeCrossingRemoteMove, RolledBackPeerToPeerDragIsNotOfferedAgainUntilRetreat) {
    Rig rig = atFourthSeam();
    Actions offered;
    // The pushes build up 3, 7, 11 and then 15 points, so four are enough for the offer.
    for (int i = 0; i < 4 && offered.empty(); ++i)
        offered = rig.remote(4, 0, true, 5);
    ASSERT_EQ(offered.size(), 1u);
    const auto candidate = std::get<Action::DragSeam>(offered[0].value).candidate;
    EXPECT_EQ(candidate.from, peer);
    EXPECT_EQ(candidate.to, fourth);
    EXPECT_EQ(candidate.activityGeneration, 5u);
    EXPECT_EQ(rig.engine.activeMachine(), peer);
    // Making the offer uses up the progress, though the pointer stays on the peer until a commit.
    EXPECT_EQ(rig.engine.hopProgress(), 0);
    ASSERT_TRUE(rig.engine.rollbackHop(candidate.token));
    EXPECT_TRUE(rig.engine.hasRetryGuard());

    // The same source, destination and generation: never offered, however long the push.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(rig.remote(4, 0, true, 5).empty());
    // Another generation is offered at once.
    const Actions other = rig.remote(4, 0, true, 6);
    // One push of 4 points is enough here, so the pushes the guard refused still built up
    // progress.
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(std::get<Action::DragSeam>(other[0].value).candidate.activityGeneration, 6u);
    ASSERT_TRUE(rig.engine.rollbackHop(tokenOf(other)));

    // Retreating 11 points along the retry direction is not enough; moves with another generation
    // and back toward the seam do not count.
    rig.remote(-11, 0, true, 6);
    rig.remote(-20, 0, true, 9);
    rig.remote(31, 0, true, 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(rig.remote(4, 0, true, 6).empty());
    // Only the first 11 points and this one count, 12 in all. The 20 points moved under generation
    // 9 are ignored, and the 31 toward the seam do not undo the retreat.
    rig.remote(-1, 0, true, 6);
    EXPECT_FALSE(rig.engine.hasRetryGuard());
    rig.remote(1, 0, true, 6);
    Actions again;
    for (int i = 0; i < 5 && again.empty(); ++i)
        again = rig.remote(4, 0, true, 6);
    EXPECT_EQ(again.size(), 1u);
}

TEST(EdgeCrossingRemoteMove, ARolledBackGuardDoesNotBlockTheWayHome) {
    Engine::Config config = defaults();
    config.returnDwellNanos = 0;
    Rig rig = atFourthSeam(config);
    Actions offered;
    for (int i = 0; i < 4 && offered.empty(); ++i)
        offered = rig.remote(4, 0, true, 5);
    ASSERT_TRUE(rig.engine.rollbackHop(tokenOf(offered)));
    // Carries the pointer from the fourth Mac's seam back across the peer to the home seam, with
    // the retry guard still tied to the other destination.
    rig.remote(-1919, 0, true, 5);
    Actions home;
    // Pushes before the offer return approach actions, so the loop waits for a drag seam and not
    // just for a result that is not empty.
    for (int i = 0; i < 8 && (home.empty() || home[0].kind() != Action::Kind::dragSeam); ++i)
        home = rig.remote(-5, 0, true, 5);
    ASSERT_EQ(home.size(), 1u);
    const auto candidate = std::get<Action::DragSeam>(home[0].value).candidate;
    EXPECT_EQ(candidate.from, peer);
    EXPECT_EQ(candidate.to, self);
    EXPECT_EQ(candidate.entry, (Point{1435, 450}));
    EXPECT_EQ(rig.rung(), "offeredHandoff");
    EXPECT_EQ(rig.engine.returnProgress(), 0);
    // While latched, a push home only approaches.
    rig.remote(-5, 0, true, 5);
    rig.remote(-5, 0, true, 5);
    rig.remote(-5, 0, true, 5);
    rig.remote(-5, 0, true, 5);
    rig.remote(-5, 0, true, 5);
    EXPECT_EQ(rig.remote(-5, 0, true, 5), Actions{approach(peer)});
    EXPECT_EQ(rig.engine.pendingDragSeam()->token, candidate.token);
    // Committing it brings the pointer home at the candidate's entry.
    ASSERT_TRUE(rig.engine.commitBoundHop(candidate.token, true));
    EXPECT_TRUE(rig.engine.isLocalActive());
    EXPECT_EQ(rig.engine.activeLocalCursor(), (Point{1435, 450}));
    EXPECT_FALSE(rig.engine.returnGuardArmed());
}

bool onActiveScreens(const Engine& engine) {
    // Compares in the shared plane, where both the cursor and the rectangles live. An active
    // machine without rectangles counts as off screen.
    const auto rects = engine.virtualRectsByMachine().find(engine.activeMachine());
    if (rects == engine.virtualRectsByMachine().end())
        return false;
    for (const Rect& r : rects->second) {
        if (r.contains(engine.virtualCursor()))
            return true;
    }
    return false;
}

TEST(EdgeCrossingRemoteMove, RandomWalksStayOnTheActiveMacAndComeHomeSuppressed) {
    // The seed is fixed, but the standard leaves the distribution's algorithm to the library, so
    // walks may differ between platforms. That is why the totals at the end are loose lower
    // bounds.
    std::mt19937_64 rng(54);
    std::uniform_real_distribution<double> step(-40, 40);
    Engine::Config config = defaults();
    // Short grace, short distance and no dwell make returns and hops frequent. With 8 ms a step,
    // the grace is over by the third step.
    config.returnCrossGraceNanos = 20 * ms;
    config.returnDistance = 10;
    config.returnDwellNanos = 0;
    int homecomings = 0;
    int hops = 0;
    for (int walk = 0; walk < 40; ++walk) {
        Rig rig(config);
        rig.engine.jumpTo(walk % 2 ? peer : fourth, {500, 500}, rig.now, false);
        for (int i = 0; i < 600; ++i) {
            rig.advance(8 * ms);
            // Mostly small steps, with a bias toward the seams now and then.
            double dx = step(rng);
            double dy = step(rng) / 4;
            // Ten steps out of every 50 lean left, toward home, by at most 10 points each.
            if (i % 50 < 10)
                dx = -std::abs(dx) / 4;
            const Actions actions = rig.remote(dx, dy);
            if (rig.engine.isLocalActive()) {
                ++homecomings;
                ASSERT_EQ(actions.size(), 2u);
                ASSERT_TRUE(rig.engine.isCrossSuppressedUntilRetreat());
                ASSERT_EQ(rig.engine.crossPendingSince(), std::nullopt);
                // A return leaves this Mac active, where remote moves do nothing, so the walk
                // jumps back to the peer to go on.
                rig.engine.jumpTo(peer, {500, 500}, rig.now, false);
                continue;
            }
            // A hop is recognized by its three actions: the exit, the crossing and the transition.
            if (actions.size() == 3)
                ++hops;
            ASSERT_TRUE(onActiveScreens(rig.engine)) << "walk " << walk << " step " << i;
            if (rig.engine.shadowCursor()) {
                const Point shadow = *rig.engine.shadowCursor();
                // Clamping must leave the shadow unchanged, which means it already lies on the
                // active machine's screens.
                ASSERT_EQ(rig.engine.router().clampPointWithinActive(shadow), shadow);
            }
        }
    }
    // Without these counts the checks above could pass on walks that never came home or hopped.
    EXPECT_GT(homecomings, 10);
    EXPECT_GT(hops, 10);
}

}  // namespace
}  // namespace ferrovel
