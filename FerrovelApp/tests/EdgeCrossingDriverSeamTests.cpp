// The edge-crossing driver's confirmation timeout, seam deadline and drag seams, in virtual time.
#include <gtest/gtest.h>

#include "FerrovelApp/DragGestureOwner/DragSeamCommitting.h"
#include "FerrovelApp/tests/EdgeCrossingDriverRig.h"
#include "FerrovelCore/Support/DebugTrace.h"

using namespace ferrovel;
using namespace ferrovel::drivertest;

namespace {

EdgeCrossingEngine::Config noDwell() {
    auto c = config();
    c.gate.dwellNanos = 0;
    return c;
}

// A local file drag pushed at A's seam: the engine offers a drag seam.
void offerSeam(DriverRig& rig, uint64_t generation = 7) {
    rig.driver->noteTransferableDrag(generation, DragActivityEvent::dragging);
    rig.dragEnv->held = true;
    rig.tap(move({1439, 450}, 0, 0, InputEventType::leftMouseDragged));
    rig.tap(move({1439, 450}, 5, 0, InputEventType::leftMouseDragged));
}

std::optional<uint64_t> pendingToken(DriverRig& rig) {
    return rig.driver->withState([](Driver::State& s) -> std::optional<uint64_t> {
        return s.pendingDragSeam ? std::optional<uint64_t>(s.pendingDragSeam->token) : std::nullopt;
    });
}

// The seams the pushes offered: one, for drag `generation` and still pending, or none when it is empty.
void expectOfferedFor(DriverRig& rig, std::optional<uint64_t> generation) {
    const auto seams = rig.take(rig.seams);
    if (generation) {
        ASSERT_EQ(seams.size(), 1u);
        EXPECT_EQ(seams[0].activityGeneration, *generation);
        EXPECT_EQ(pendingToken(rig), seams[0].token);
    } else {
        EXPECT_TRUE(seams.empty());
    }
}

TEST(EdgeCrossingDriverSeams, AnUnconfirmedCrossingTicksThreeHundredMillisecondsAfterItBecamePending) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA(450, false);
    const uint64_t pendingSince = rig.now();
    EXPECT_EQ(rig.driver->confirmationDeadline(), pendingSince + 200 * ms);
    rig.take(rig.targets);
    rig.take(rig.feeds);
    rig.overlaySignals();
    rig.advance(299 * ms);
    EXPECT_TRUE(rig.take(rig.targets).empty());
    rig.advance(1 * ms);
    // The tick's plan is carried out like a movement's: the crossing is given up and input comes home.
    const auto targets = rig.take(rig.targets);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].target, self.raw);
    EXPECT_EQ(rig.overlaySignals(), (std::vector<std::string>{"hide"})) << "the crossing's peek";
    EXPECT_TRUE(rig.pointerHome());
    EXPECT_FALSE(rig.driver->confirmationDeadline());
}

TEST(EdgeCrossingDriverSeams, AConfirmedCrossingOrAStaleFireNeverTicks) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA();  // enterRemote clears the deadline
    EXPECT_FALSE(rig.driver->confirmationDeadline());
    rig.take(rig.targets);
    rig.advance(5'000 * ms);
    EXPECT_TRUE(rig.take(rig.targets).empty());
    EXPECT_EQ(rig.pointerOn(), peerA);

    rig.driver->confirmationTimeoutFired(0);  // a generation long gone
    rig.driver->confirmationTimeoutFired(1'000);
    EXPECT_TRUE(rig.take(rig.targets).empty());
}

TEST(EdgeCrossingDriverSeams, ADeadlineAlreadyPastFiresAtOnceAndTheSameDeadlineIsNotScheduledTwice) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA(450, false);
    const auto deadline = rig.driver->confirmationDeadline();
    ASSERT_TRUE(deadline);
    const int scheduled = rig.scheduler->count;
    rig.driver->armConfirmationTimeout(deadline);  // unchanged: nothing new
    rig.tap(move({1439, 450}, 5, 0));              // on A, the same deadline
    EXPECT_EQ(rig.scheduler->count, scheduled);
    EXPECT_EQ(rig.queues->nextDeadlineNanos(), *deadline + 100 * ms);
    // Armed with a time already past, the timeout fires without the clock moving; the tick's own
    // post-steps then arm the engine's deadline again.
    rig.driver->armConfirmationTimeout(rig.now() - 400 * ms);
    EXPECT_EQ(rig.driver->confirmationDeadline(), rig.now() - 400 * ms);
    rig.queues->runUntilIdle();
    EXPECT_EQ(rig.driver->confirmationDeadline(), deadline);
    EXPECT_EQ(rig.queues->nextDeadlineNanos(), *deadline + 100 * ms);
}

TEST(EdgeCrossingDriverSeams, AnOfferLeftAloneIsRolledBackAfterItsDeadlineAndACommittedOneNeverIs) {
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "left alone");
        TraceCapture traces;
        DriverRig rig(true, noDwell());
        rig.arrange();
        offerSeam(rig);
        const auto seams = rig.take(rig.seams);
        ASSERT_EQ(seams.size(), 1u);
        EXPECT_EQ(seams[0].activityGeneration, 7u);
        EXPECT_EQ(rig.driver->armedSeamToken(), seams[0].token);
        if (commit) {
            EXPECT_TRUE(rig.driver->commitSeam(seams[0].token));
        }
        rig.advance(100'249 * ms);
        EXPECT_EQ(pendingToken(rig), commit ? std::nullopt : std::optional<uint64_t>(seams[0].token));
        rig.advance(1 * ms);
        EXPECT_FALSE(pendingToken(rig));
        EXPECT_FALSE(rig.driver->armedSeamToken());
        const auto lines = traces.take();
        const std::string unanswered = "drag-handoff: seam token=" + std::to_string(seams[0].token) +
                                       " UNANSWERED for 100250ms — rolled back";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), unanswered), commit ? 0 : 1);
        EXPECT_EQ(rig.pointerOn(), commit ? std::optional<MachineID>(peerA) : std::nullopt);
    }
}

TEST(EdgeCrossingDriverSeams, CommitsThatCannotHappenAreRefusedTracedAndLeaveNoOffer) {
    TraceCapture traces;
    DriverRig rig(true, noDwell());
    rig.driver->withState([](Driver::State& s) { s.lastSeamToken = 7; });
    rig.arrange();
    EXPECT_FALSE(rig.driver->commitSeam(7));
    offerSeam(rig);
    ASSERT_EQ(pendingToken(rig), 8u) << "above the floor";
    EXPECT_FALSE(rig.driver->commitSeam(7));
    EXPECT_EQ(pendingToken(rig), 8u) << "the live offer stays";
    // The engine refuses a commit without the primary button.
    rig.dragEnv->held = false;
    EXPECT_FALSE(rig.driver->commitSeam(8));
    EXPECT_FALSE(pendingToken(rig));
    EXPECT_FALSE(rig.driver->armedSeamToken());
    EXPECT_TRUE(rig.pointerHome());
    EXPECT_EQ(traces.take(),
              (std::vector<std::string>{
                  "edge: seam commit refused token=7: not the live offer (pending=none)",
                  "edge: seam commit refused token=7: not the live offer (pending=8)",
                  "edge: seam commit refused token=8 held=false gateHeld=false active=aaaa-self "
                  "offer=aaaa-self→bbbb-a",
              }));
}

TEST(EdgeCrossingDriverSeams, TheGatesButtonCountsForACommit) {
    TraceCapture traces;
    DriverRig rig(true, noDwell());
    rig.arrange();
    offerSeam(rig);
    rig.dragEnv->held = false;
    DragGestureTapState bits = DragGestureTapState::closed();
    bits.primaryButtonHeld = true;
    rig.gate->setBits(bits);
    EXPECT_TRUE(rig.driver->commitSeam(*pendingToken(rig)));
    EXPECT_EQ(rig.pointerOn(), peerA);
    EXPECT_TRUE(traces.take().empty());
}

TEST(EdgeCrossingDriverSeams, AButtonUpMoveOrTheEndOfTheDragWithdrawsTheOffer) {
    struct Case {
        const char* what;
        std::function<void(DriverRig&)> act;
        bool withdrawn;
    };
    const Case cases[] = {
        {"a move with the button up",
         [](DriverRig& rig) {
             rig.dragEnv->held = false;
             rig.tap(move({1400, 450}, -39, 0));
         },
         true},
        {"a move with the button still down keeps it",
         [](DriverRig& rig) {
             rig.tap(move({1400, 450}, -39, 0));
         },
         false},
        {"the drag ends",
         [](DriverRig& rig) { rig.driver->noteTransferableDrag(7, DragActivityEvent::ended); }, true},
        {"another drag ends",
         [](DriverRig& rig) { rig.driver->noteTransferableDrag(6, DragActivityEvent::ended); }, false},
        {"the drag ends while a hop is pending",
         [](DriverRig& rig) {
             DragGestureTapState bits = DragGestureTapState::closed();
             bits.hopPending = true;
             rig.gate->setBits(bits);
             rig.driver->noteTransferableDrag(7, DragActivityEvent::ended);
         },
         false},
        {"rolled back by the drag owner", [](DriverRig& rig) { EXPECT_TRUE(rig.driver->rollbackSeam(1)); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverRig rig(true, noDwell());
        rig.arrange();
        offerSeam(rig);
        ASSERT_EQ(pendingToken(rig), 1u);
        c.act(rig);
        EXPECT_EQ(pendingToken(rig).has_value(), !c.withdrawn);
        EXPECT_EQ(rig.driver->armedSeamToken().has_value(), !c.withdrawn);
    }
}

// A drag source may publish its drag only after the hand has pushed it against the seam: pinned there
// as a drag with nothing to carry, it is offered across once it turns out transferable, while the hand
// keeps pushing and without backing away first.
TEST(EdgeCrossingDriverSeams, ADragPinnedBeforeItWasKnownIsOfferedOnceItTurnsTransferable) {
    struct Case {
        const char* what;
        std::function<void(DriverRig&)> between;  // after the pin, before the next pushes
        std::optional<uint64_t> offeredFor;
    };
    const Case cases[] = {
        {"the drag turns transferable",
         [](DriverRig& rig) { rig.driver->noteTransferableDrag(7, DragActivityEvent::dragging); }, 7},
        {"nothing tells of the drag", [](DriverRig&) {}, std::nullopt},
        {"a gesture already holds the tap gate",
         [](DriverRig& rig) {
             DragGestureTapState bits = DragGestureTapState::closed();
             bits.gestureLive = true;
             rig.gate->setBits(bits);
             rig.driver->noteTransferableDrag(7, DragActivityEvent::dragging);
         },
         std::nullopt},
        {"a gesture held the tap gate when it turned transferable and has ended since",
         [](DriverRig& rig) {
             DragGestureTapState bits = DragGestureTapState::closed();
             bits.gestureLive = true;
             rig.gate->setBits(bits);
             rig.driver->noteTransferableDrag(7, DragActivityEvent::dragging);
             rig.gate->setBits(DragGestureTapState::closed());
             rig.driver->noteTransferableDrag(7, DragActivityEvent::dragging);
         },
         7},
        {"the drag ends",
         [](DriverRig& rig) {
             rig.driver->noteTransferableDrag(7, DragActivityEvent::dragging);
             rig.driver->noteTransferableDrag(7, DragActivityEvent::ended);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverRig rig;
        rig.arrange();
        rig.dragEnv->held = true;
        // Past the dwell with no transferable drag: pinned, and held until the pointer backs away.
        rig.tap(move({1439, 450}, 0, 0, InputEventType::leftMouseDragged));
        rig.tap(move({1439, 450}, 5, 0, InputEventType::leftMouseDragged));
        rig.advance(config().gate.dwellNanos + 1 * ms);
        rig.tap(move({1439, 450}, 5, 0, InputEventType::leftMouseDragged));
        ASSERT_TRUE(rig.take(rig.seams).empty());
        ASSERT_TRUE(rig.driver->withState([](Driver::State& s) { return s.engine->isCrossSuppressedUntilRetreat(); }));
        c.between(rig);
        // The hand keeps pushing at the same spot, past a fresh dwell.
        for (int push = 0; push < 3; ++push) {
            rig.tap(move({1439, 450}, 5, 0, InputEventType::leftMouseDragged));
            rig.advance(config().gate.dwellNanos / 2 + 1 * ms);
        }
        expectOfferedFor(rig, c.offeredFor);
        EXPECT_TRUE(rig.pointerHome());
    }
}

// Only the hold of a drag pinned for want of a transferable drag is lifted: a drag already known, whose
// offer was rolled back, stays held until the pointer backs away, however often it reports again.
TEST(EdgeCrossingDriverSeams, ARolledBackOfferKeepsItsHoldWhenTheDragReportsAgain) {
    DriverRig rig(true, noDwell());
    rig.arrange();
    offerSeam(rig);
    const auto seams = rig.take(rig.seams);
    ASSERT_EQ(seams.size(), 1u);
    EXPECT_TRUE(rig.driver->rollbackSeam(seams[0].token));
    rig.driver->noteTransferableDrag(7, DragActivityEvent::dragging);
    rig.driver->noteTransferableDrag(8, DragActivityEvent::dragging);
    for (int push = 0; push < 3; ++push)
        rig.tap(move({1439, 450}, 5, 0, InputEventType::leftMouseDragged));
    EXPECT_TRUE(rig.take(rig.seams).empty());
    EXPECT_TRUE(rig.driver->withState([](Driver::State& s) { return s.engine->isCrossSuppressedUntilRetreat(); }));
}

// The end of a drag reaches the driver through the main queue, the pointer's pushes on the tap's own
// thread: a new drag pushed at the seam before the last one's end came through is offered under the
// last drag's generation, and that end, arriving, withdraws the offer. The new drag, reported once it
// is known, is offered across while the hand keeps pushing, without backing away first.
TEST(EdgeCrossingDriverSeams, ANewDragWhoseOfferTheLastDragsLateEndWithdrewIsOfferedOnceReported) {
    struct Case {
        const char* what;
        std::function<void(DriverRig&)> after;  // after the late end
        std::optional<uint64_t> offeredFor;
    };
    const Case cases[] = {
        {"the new drag is reported",
         [](DriverRig& rig) { rig.driver->noteTransferableDrag(8, DragActivityEvent::dragging); }, 8},
        {"nothing more is reported", [](DriverRig&) {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverRig rig(true, noDwell());
        rig.arrange();
        offerSeam(rig, 7);
        const auto offered = rig.take(rig.seams);
        ASSERT_EQ(offered.size(), 1u);
        ASSERT_EQ(offered[0].activityGeneration, 7u);
        rig.driver->noteTransferableDrag(7, DragActivityEvent::ended);
        ASSERT_FALSE(pendingToken(rig));
        c.after(rig);
        for (int push = 0; push < 3; ++push)
            rig.tap(move({1439, 450}, 5, 0, InputEventType::leftMouseDragged));
        expectOfferedFor(rig, c.offeredFor);
        if (!c.offeredFor) {
            EXPECT_TRUE(rig.driver->withState([](Driver::State& s) { return s.engine->isCrossSuppressedUntilRetreat(); }));
        }
        EXPECT_TRUE(rig.pointerHome());
    }
}

TEST(EdgeCrossingDriverSeams, AnOfferNobodyTakesIsWithdrawnAtOnce) {
    DriverRig rig(true, noDwell(), false);
    rig.arrange();
    offerSeam(rig);
    EXPECT_FALSE(pendingToken(rig));
    EXPECT_FALSE(rig.driver->armedSeamToken());
    EXPECT_FALSE(rig.queues->nextDeadlineNanos()) << "no seam deadline left behind";
}

TEST(EdgeCrossingDriverSeams, TheDragOwnersCommitterReachesTheDriverItReads) {
    DriverRig rig(true, noDwell());
    rig.arrange();
    const auto committer = EdgeDriverSeamCommitter::overWeak(rig.driver);
    offerSeam(rig);
    const auto token = pendingToken(rig);
    ASSERT_TRUE(token);
    EXPECT_FALSE(committer->commitSeam(*token + 1)) << "not the offered crossing";
    EXPECT_TRUE(committer->commitSeam(*token));
    EXPECT_EQ(rig.pointerOn(), peerA);
    EXPECT_EQ(committer->localCursor(peerA), rig.driver->localCursor(peerA.raw));
    EXPECT_TRUE(committer->localCursor(peerA));
}

TEST(EdgeCrossingDriverSeams, ThePointersPlaceOnAPeerIsKnownOnlyForThatPeer) {
    DriverRig rig;
    EXPECT_FALSE(rig.driver->localCursor(peerA.raw));
    rig.arrange();
    EXPECT_FALSE(rig.driver->localCursor(peerA.raw)) << "home";
    rig.crossToA(300);
    EXPECT_EQ(rig.driver->localCursor(peerA.raw), (Point{4, 300}));
    EXPECT_FALSE(rig.driver->localCursor(peerB.raw));
}

TEST(EdgeCrossingDriverSeams, ArmCrossServesTheDwellSoTheNextPushCrossesAtOnce) {
    {
        DriverRig rig;
        rig.arrange();
        rig.driver->armCross(OverlayEdge::right, Point{1439, 450});
        rig.tap(move({1439, 450}, 5, 0));
        EXPECT_EQ(rig.pointerOn(), peerA);
        EXPECT_EQ(rig.take(rig.feeds).back().second, ControlInput::edgeCross({4, 450}));
    }
    {
        DriverRig rig;
        rig.arrange();
        rig.tap(move({1439, 450}, 0, 0));
        rig.tap(move({1439, 450}, 5, 0));
        EXPECT_TRUE(rig.pointerHome()) << "without it the dwell holds the push";
    }
    {
        DriverRig rig;
        rig.arrange();
        rig.crossToA();
        const auto before = rig.driver->withState([](Driver::State& s) { return s.engine->virtualCursor(); });
        rig.driver->armCross(OverlayEdge::right, Point{1439, 450});
        EXPECT_EQ(rig.pointerOn(), peerA);
        EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.engine->virtualCursor(); }), before)
            << "on a peer armCross does nothing";
    }
}

}  // namespace
