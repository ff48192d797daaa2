// The edge-crossing driver's tap hook, motion path, plans and pointer-lock notices, in virtual time.
#include <gtest/gtest.h>

#include "FerrovelApp/tests/EdgeCrossingDriverRig.h"
#include "FerrovelCore/Support/DebugTrace.h"

using namespace ferrovel;
using namespace ferrovel::drivertest;

namespace {

// Without arrange() the driver has no engine, so even a push at the screen's right edge is just
// passed on. Each event is repeated with 200 ms of virtual time between, which gives anything that
// waits on the clock a chance to show itself before the empty lists are checked.
TEST(EdgeCrossingDriver, BeforeAnArrangementNothingIsPlannedOrSwallowed) {
    DriverRig rig;
    const InputEvent events[] = {
        move({1439, 450}, 5, 0),
        move({1439, 450}, 5, 0, InputEventType::leftMouseDragged),
        move({0, 0}, -9, -9, InputEventType::otherMouseDragged),
        keyDown(jumpKey + 1, fn),
    };
    for (const auto& event : events) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rig.tap(event), CaptureVerdict::pass);
            rig.advance(200 * ms);
        }
    }
    EXPECT_TRUE(rig.take(rig.feeds).empty());
    EXPECT_TRUE(rig.take(rig.targets).empty());
    EXPECT_TRUE(rig.overlaySignals().empty());
    EXPECT_TRUE(rig.take(rig.glows).empty());
    EXPECT_FALSE(rig.driver->confirmationDeadline());
}

// The false argument leaves the crossing unconfirmed, yet the pointer and activePeer already stand
// on A: the switch does not wait for the peer's answer. The push at height 450 lands at {4, 450},
// a little inside A's left edge, and the feed and the target change must carry the same point.
// Generation 1 is the first one handed out.
TEST(EdgeCrossingDriver, ACrossingFeedsTheSessionAndSwitchesTheTargetWithAFreshGeneration) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA(450, false);
    const auto feeds = rig.take(rig.feeds);
    ASSERT_FALSE(feeds.empty());
    // Just the last feed is pinned, so others may come before it.
    EXPECT_EQ(feeds.back(),
              (std::pair<std::string, ControlInput>{peerA.raw, ControlInput::edgeCross({4, 450})}));
    EXPECT_EQ(rig.take(rig.targets),
              (std::vector<Driver::ActiveTargetChange>{{peerA.raw, std::nullopt, Point{4, 450}, 1}}));
    EXPECT_EQ(rig.pointerOn(), peerA);
    EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.activePeer; }), peerA);
    // Moves on the peer never swallow: capture decides that.
    EXPECT_EQ(rig.tap(move({700, 450}, -3, 0)), CaptureVerdict::pass);
}

// Each peer that was told the lock is on must be told it is off when the pointer leaves it, or it
// would go on believing the pointer is held there. The lock stops pushes at the edge but not
// jump(), which is how the test reaches a peer at all.
TEST(EdgeCrossingDriver, PointerLockNoticesFollowThePeerThePointerIsLockedTo) {
    DriverRig rig;
    rig.arrange();
    // The flag is kept twice, in the driver's state and in the engine, so both are set here under
    // the same lock.
    rig.driver->withState([](Driver::State& s) {
        s.pointerLockedToScreen = true;
        s.engine->setLockedToScreen(true);
    });
    for (int i = 0; i < 4; ++i) {
        rig.tap(move({1439, 450}, 5, 0));
        rig.advance(100 * ms);
    }
    EXPECT_TRUE(rig.pointerHome()) << "the lock holds the pointer at home";
    EXPECT_TRUE(rig.take(rig.notices).empty()) << "nothing while home";

    ASSERT_TRUE(rig.driver->jump(peerA.raw, Point{100, 100}));
    EXPECT_EQ(rig.take(rig.notices), (std::vector<Notice>{{peerA.raw, true}}));
    // Going from A to B gives two notices in a fixed order: the release of A, then the lock for B.
    ASSERT_TRUE(rig.driver->jump(peerB.raw, Point{100, 100}));
    EXPECT_EQ(rig.take(rig.notices), (std::vector<Notice>{{peerA.raw, false}, {peerB.raw, true}}));
    rig.driver->reset();
    EXPECT_EQ(rig.take(rig.notices), (std::vector<Notice>{{peerB.raw, false}}));
    // One notice for A, two for the change to B and one for the reset make four, and the counter
    // reads 4: it holds the last number given out.
    EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.nextPointerLockNoticeSeq; }), 4u)
        << "sequences 1 to 4";
}

// The last sequence is kept per peer. After A's 5, A's 3 is older and the second 5 is equal, so
// both are dropped; B's 1 passes because B has had none, and A's 6 passes as it is above 5. A late
// notice therefore can't undo a newer one.
TEST(EdgeCrossingDriver, ANoticeNotAboveTheLastOneSentToItsPeerIsDropped) {
    DriverRig rig;
    rig.driver->deliverPointerLockNotices({{peerA.raw, true, 5},
                                           {peerA.raw, false, 3},
                                           {peerA.raw, false, 5},
                                           {peerB.raw, true, 1},
                                           {peerA.raw, false, 6}});
    EXPECT_EQ(rig.take(rig.notices),
              (std::vector<Notice>{{peerA.raw, true}, {peerB.raw, true}, {peerA.raw, false}}));
}

// shownPeek remembers the edge and the peer's name, and a new signal is made when that pair
// changes. The third push is at y 451, but edge and peer are the same, so the one signal keeps the
// first push's point, 1439,450.
TEST(EdgeCrossingDriver, APeekIsShownOncePerEdgeAndPeerWhileTheMovementsApproach) {
    DriverRig rig;
    rig.arrange();
    rig.tap(move({1400, 450}, 0, 0));
    rig.tap(move({1439, 450}, 39, 0));  // reaches the edge
    // Drops whatever reaching the edge has signalled, so the next check sees the pushes alone.
    rig.overlaySignals();
    // Pushing at the edge within the dwell approaches A.
    rig.tap(move({1439, 450}, 3, 0));
    rig.tap(move({1439, 450}, 3, 0));
    rig.tap(move({1439, 451}, 3, 1));
    EXPECT_EQ(rig.overlaySignals(), (std::vector<std::string>{"show right 1439,450"}));
    EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.shownPeek; }),
              (Driver::PeekState{OverlayEdge::right, "Studio"}));
    // The first movement that does not approach clears it, once.
    rig.tap(move({1400, 451}, -39, 0));
    rig.tap(move({1380, 451}, -20, 0));
    EXPECT_EQ(rig.overlaySignals(), (std::vector<std::string>{"hide"}));
}

// A jump has no movement to take an edge or a point from, so the peek falls back to the right edge
// at 0,0. The exit plan is made by hand under the lock and then passed to apply(), which sends the
// hide without waiting for a movement that does not approach.
TEST(EdgeCrossingDriver, PlansWithoutAMovementPeekOnTheRightAtTheOriginAndAnExitClearsAtOnce) {
    DriverRig rig;
    rig.arrange();
    ASSERT_TRUE(rig.driver->jump(peerA.raw, std::nullopt));
    EXPECT_EQ(rig.overlaySignals(), (std::vector<std::string>{"show right 0,0"}));
    const Driver::Plan exit = rig.driver->planUnderLock([](Driver::State& s) {
        return s.plan({Driver::Action::feed(peerA, ControlInput::edgeExit())}, std::nullopt, std::nullopt);
    });
    EXPECT_TRUE(exit.clearPeek);
    rig.driver->apply(exit);
    EXPECT_EQ(rig.overlaySignals(), (std::vector<std::string>{"hide"}));
    EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.shownPeek; }), std::nullopt);
}

// The first constructor argument turns peeks off. Both places that would show one are covered: the
// approach within the dwell and the crossing itself.
TEST(EdgeCrossingDriver, PeeksOffShowNothing) {
    DriverRig rig(false);
    rig.arrange();
    rig.tap(move({1439, 450}, 0, 0));
    rig.tap(move({1439, 450}, 3, 0));
    rig.crossToA();
    EXPECT_TRUE(rig.overlaySignals().empty());
}

// The edge is read from the part of the delta the cursor could not follow. In the first case the
// cursor moves by (0, 5) for a delta of (3, 5): 3 is left over in x and nothing in y, so the push
// points right.
TEST(EdgeCrossingDriver, APushAlongAnEdgeReadsAsThatEdge) {
    struct Case {
        const char* what;
        Point from, to;
        double dx, dy;
        std::optional<Driver::PeekState> peek;
    };
    const Case cases[] = {
        // The screen edge swallowed the x part: the push points right although dy is larger.
        {"sliding down the right edge",
         {1439, 440},
         {1439, 445},
         3,
         5,
         Driver::PeekState{OverlayEdge::right, "Studio"}},
        {"straight into the right edge",
         {1439, 440},
         {1439, 440},
         4,
         0,
         Driver::PeekState{OverlayEdge::right, "Studio"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverRig rig;
        rig.arrange();
        rig.tap(move(c.from, 0, 0));
        rig.tap(move(c.to, c.dx, c.dy));
        EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.shownPeek; }), c.peek);
    }
    // direction() takes the larger delta, with y growing downwards, and a zero delta reads as
    // right.
    EXPECT_EQ(Driver::direction(3, 5), OverlayEdge::bottom) << "raw deltas alone read downwards";
    EXPECT_EQ(Driver::direction(0, 0), OverlayEdge::right);
    EXPECT_EQ(Driver::direction(-2, 1), OverlayEdge::left);
    EXPECT_EQ(Driver::direction(1, -2), OverlayEdge::top);
}

// On a peer the event's own position stays at {700, 450}, and the deltas move the virtual cursor.
// It starts at x 4, so two moves of -2 bring it to the edge at 0 and the next two push against it.
// Four moves must still ask for one glow.
TEST(EdgeCrossingDriver, TheReturnGlowIsAskedOnceWhileTheReturnGuardProgressesAndHiddenOnce) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA(450);
    rig.advance(400 * ms);  // past the return grace
    rig.take(rig.glows);
    // Toward home: the cursor reaches A's left edge and pushes on.
    for (int i = 0; i < 4; ++i) {
        rig.tap(move({700, 450}, -2, 0));
        rig.advance(30 * ms);
    }
    auto glows = rig.take(rig.glows);
    ASSERT_EQ(glows.size(), 1u);
    EXPECT_EQ(glows[0].peer, peerA.raw);
    ASSERT_TRUE(glows[0].hint);
    EXPECT_EQ(glows[0].hint->edge, OverlayEdge::left);
    EXPECT_EQ(glows[0].hint->seam.x, 0) << "on A's left edge";
    EXPECT_EQ(glows[0].hint->seam.y, 450);
    // Away from home the progress erodes and the glow goes, once.
    for (int i = 0; i < 6; ++i) {
        rig.tap(move({700, 450}, 10, 0));
        rig.advance(30 * ms);
    }
    // A glow without a hint is the request to hide it.
    EXPECT_EQ(rig.take(rig.glows), (std::vector<Glow>{{peerA.raw, std::nullopt}}));
}

// The signal raises the generation without the debounced notification, so the movement itself has
// to notice the change and rebuild. A driver that waited for the notification would go on using
// the edge at x 1439.
TEST(EdgeCrossingDriver, ANewTopologyGenerationRebuildsTheRouterAtTheNextMovement) {
    DriverRig rig;
    rig.arrange();
    rig.topology->changeCurrentAndSignalWithoutDebouncedNotify(selfMachine(1920, 1080));
    rig.tap(move({1000, 500}, 1, 0));
    const auto displays = rig.driver->withState(
        [](Driver::State& s) { return s.engine->router().placement().machines.at(self).displays; });
    EXPECT_EQ(displays, selfMachine(1920, 1080).displays);
    // The wider screen now reaches A only at its new right edge.
    rig.crossToA(450, false);
    EXPECT_TRUE(rig.pointerHome()) << "x 1439 is no longer an edge";
    rig.tap(move({1919, 450}, 0, 0));
    rig.tap(move({1919, 450}, 5, 0));
    // The push before this starts the dwell at the new edge and the one after it, a full dwell
    // later, crosses.
    rig.advance(config().gate.dwellNanos);
    rig.tap(move({1919, 450}, 5, 0));
    EXPECT_EQ(rig.pointerOn(), peerA);
}

// The feed callback runs while the driver is still handling the tap, so the key press made in it
// enters the hook a second time on the same thread. It must pass through unhandled, and the
// crossing under way must still complete.
TEST(EdgeCrossingDriver, TheTapHookIgnoresAnEventItCausedItself) {
    DriverRig rig;
    rig.arrange();
    std::vector<CaptureVerdict> inner;
    rig.onFeed = [&](const std::string&, const ControlInput&) {
        // The Return hotkey would be acted on and swallowed if it got through.
        inner.push_back(rig.tap(keyDown(returnKey, fn)));
    };
    rig.crossToA(450, false);
    // Without this check the loop below would pass even if no feed had come.
    ASSERT_FALSE(inner.empty());
    for (auto verdict : inner)
        EXPECT_EQ(verdict, CaptureVerdict::pass);
    EXPECT_EQ(rig.panics, 0);
    EXPECT_EQ(rig.pointerOn(), peerA);
}

// The observer is set before there is an engine and has to survive the arrangement. The count of 4
// is the first move plus three seen on the way to A; the move made once the pointer is on A adds
// none.
TEST(EdgeCrossingDriver, TheOfflineWakeObserverSeesMovesOnlyWhileThePointerIsHome) {
    DriverRig rig;
    std::vector<std::pair<Point, double>> moves;
    rig.driver->setOfflineWakeObserver(Driver::OfflineWakeObserving{
        [&](Point at, double dx, double, uint64_t) { moves.emplace_back(at, dx); }, nullptr});
    rig.tap(move({10, 10}, 1, 0));  // no engine yet: observed
    rig.arrange();
    rig.crossToA();
    const size_t home = moves.size();
    EXPECT_EQ(home, 4u);
    rig.tap(move({700, 450}, 1, 0));
    EXPECT_EQ(moves.size(), home) << "not while on a peer";
}

// overlay->take() reads what the overlay has received without running the queue, while
// overlaySignals() runs it first. The retreat lies between two approaches, so a swapped order
// would leave the peek hidden with the pointer at the edge.
TEST(EdgeCrossingDriver, OverlaySignalsAreMainQueueTasksInTheOrderMade) {
    DriverRig rig;
    rig.arrange();
    rig.tap(move({1439, 450}, 0, 0));
    rig.tap(move({1439, 450}, 3, 0));   // approach: show
    rig.tap(move({1436, 450}, -3, 0));  // retreat: hide
    rig.tap(move({1439, 450}, 3, 0));   // back at the edge
    rig.tap(move({1439, 450}, 3, 0));   // approach again: show
    EXPECT_EQ(rig.overlay->take(), std::vector<std::string>{}) << "nothing before the main queue runs";
    EXPECT_EQ(rig.overlaySignals(),
              (std::vector<std::string>{"show right 1439,450", "hide", "show right 1439,450"}));
}

}  // namespace
