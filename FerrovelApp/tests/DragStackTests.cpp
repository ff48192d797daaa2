#include <gtest/gtest.h>

#include <algorithm>

#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/tests/DragGestureOwnerTestAccess.h"
#include "FerrovelApp/tests/DragStackRig.h"
#include "FerrovelCore/tests/DragGestureTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TraceCapture.h"

namespace {

using namespace ferrovel;
using namespace ferrovel::drag_doubles;
using drag_test::A;
using drag_test::B;
using drag_test::C;
using M = DragGestureMessage;
using Outcome = DragHandoffSendOutcome;

// The queue factory is declared before the rig because the rig's initializer uses it, and members
// are built in the order of their declaration. Nothing is installed at this point: rig.built stays
// empty until a test installs the stack.
struct DragStackInstallation : ::testing::Test {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    DragStackRig rig{queues, A, {A, B, C}};
    DragStack& stack() { return *rig.stack; }
};

// The strings returned are compared with dragTurnLabel output, so a test states an expected turn
// as a DragGestureInput rather than as hand-written text.
std::vector<std::string> turnInputs(const testsupport::TraceCapture& trace) {
    return DragGestureOwnerTestAccess::turnInputs(trace);
}

// Returns lines.size() when the line is absent, so a missing call looks like one that came last.
// Callers must check the last index of a chain against the size: if that one was found, strict
// less-than comparisons prove that the earlier ones were found too.
size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// The drag activity notices sent, as "peer:live:generation".
std::vector<std::string> activitySent(const RecordingDragTransport& transport) {
    std::vector<std::string> out;
    // Messages of other kinds are passed over, and the order of sending is kept, so a test can
    // compare the whole list. A notice the transport refused does not appear here.
    for (const auto& sent : transport.sent())
        if (const auto* activity = std::get_if<M::DragActivity>(&sent.message.value))
            out.push_back(sent.to.raw + ":" + (activity->live ? "live" : "ended") + ":" +
                          std::to_string(activity->activityGeneration));
    return out;
}

// --- installation and teardown -----------------------------------------------------------------------

TEST_F(DragStackInstallation, InstallingTwiceLeavesOneStackAndTheFirstIsTakenDown) {
    stack().install();
    ASSERT_EQ(rig.built.size(), 1u);
    // Held weakly so that the test does not keep the first owner alive: a shared pointer here
    // would make the expiry check after the second install fail.
    const std::weak_ptr<DragGestureOwner> first = stack().currentOwner();
    ASSERT_FALSE(first.expired());
    EXPECT_TRUE(rig.latest().attached);
    EXPECT_TRUE(rig.latest().monitor->started);
    EXPECT_TRUE(rig.latest().transport->hasHandlers()) << "the owner took the transport's callbacks";
    EXPECT_TRUE(rig.latest().payload->hasOwnerCallbacks());
    EXPECT_TRUE(rig.sinkMouseUp && rig.sinkControlLost);
    EXPECT_EQ(stack().currentInput(), rig.latest().authority);

    // The second install takes the first stack down before the new one is in use. built[0] still
    // describes the old parts, while latest() now means the new ones.
    stack().install();
    ASSERT_EQ(rig.built.size(), 2u);
    const DragStackRig::Built& old = *rig.built[0];
    EXPECT_TRUE(old.detached);
    EXPECT_FALSE(old.monitor->started);
    EXPECT_FALSE(old.monitor->onEvent()) << "the old monitor reports to nobody";
    EXPECT_TRUE(first.expired()) << "the first owner is gone";
    EXPECT_TRUE(rig.latest().attached);
    EXPECT_FALSE(rig.latest().detached);
    EXPECT_TRUE(rig.latest().monitor->started);
    // Both accessors must lead to the new owner, with no leftover reference to the first.
    EXPECT_EQ(stack().currentOwner(), stack().owner());
    EXPECT_EQ(stack().currentInput(), rig.latest().authority);
}

TEST_F(DragStackInstallation, TeardownWithNothingInstalledOnlyClosesTheGate) {
    // The gate is given bits of its own first, so that the closed state checked below is the work
    // of teardown and not simply how the gate began.
    rig.tapGate->setBits({true, false, true, true, true});
    stack().teardown();
    EXPECT_EQ(rig.tapGate->bits(), DragGestureTapState::closed());
    EXPECT_TRUE(rig.built.empty());
    // An empty journal shows that teardown makes no calls on parts that were never built.
    EXPECT_TRUE(rig.journal->lines().empty());
    EXPECT_FALSE(rig.sinkMouseUp || rig.sinkControlLost);
}

TEST_F(DragStackInstallation, TeardownEscapesThenDropsEachGestureInAscendingOrderBeforeTheAbandon) {
    stack().install();
    const std::shared_ptr<DragGestureOwner> owner = stack().owner();
    ASSERT_TRUE(owner);
    // Two gestures, the higher ID put in first: one B drives onto this Mac, one this Mac drives on C.
    const DragSessionID low{0, 5}, high{0, 10};
    // Gestures are planted directly in the reducer, which avoids playing two complete drags. The
    // IDs 5 and 10 also tell numeric order from text order: as text, "0-10" would sort before
    // "0-5".
    DragGestureReducer& reducer = DragGestureOwnerTestAccess::reducer(*owner);
    DragGestureReducerTestAccess::install(reducer, drag_test::nodeFor(drag_test::record(A, A, C, 1, {A, C}, high)));
    DragGestureReducerTestAccess::install(reducer, drag_test::nodeFor(drag_test::record(B, B, A, 1, {A, B}, low)));
    // Calls journalled during installation are dropped, so the indexes found below belong to
    // teardown alone.
    rig.journal->clear();
    testsupport::TraceCapture trace;

    stack().teardown();

    const std::vector<std::string> turns = turnInputs(trace);
    // One Escape comes first, then for each gesture the loss of its link followed by the end of
    // its drain. The link named is the other Mac's: B for gesture 0-5, which B drives, and C for
    // 0-10, which this Mac drives.
    const std::vector<std::string> expected{
        dragTurnLabel(DragGestureInput{DragGestureInput::Escape{}}),
        dragTurnLabel(DragGestureInput{DragGestureInput::LinkLost{B}}),
        dragTurnLabel(DragGestureInput{DragGestureInput::DrainFinished{low}}),
        dragTurnLabel(DragGestureInput{DragGestureInput::LinkLost{C}}),
        dragTurnLabel(DragGestureInput{DragGestureInput::DrainFinished{high}}),
    };
    // Guards the range below, which would run past the end if there were fewer turns than
    // expected. Further turns after these five are allowed.
    ASSERT_GE(turns.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(turns.begin(), turns.begin() + expected.size()), expected);

    const std::vector<std::string> calls = rig.journal->lines();
    const size_t forgetLow = indexOf(calls, "payload.forget(0-5)");
    const size_t forgetHigh = indexOf(calls, "payload.forget(0-10)");
    const size_t abandon = indexOf(calls, "input.abandonCommittedDrag()");
    const size_t retire = indexOf(calls, "payload.retireAll()");
    const size_t detach = indexOf(calls, "transport.detach()");
    // This check carries the whole chain: with detach found, each smaller index below must be a
    // real position as well. Without it, a missing detach would sit at calls.size() and still
    // satisfy the last comparison.
    ASSERT_LT(detach, calls.size()) << ::testing::PrintToString(calls);
    EXPECT_LT(forgetLow, forgetHigh);
    EXPECT_LT(forgetHigh, abandon);
    EXPECT_LT(abandon, retire);
    EXPECT_LT(retire, detach);
    // After teardown the stack hands out neither owner nor input, so later callers find nothing to
    // act on.
    EXPECT_FALSE(stack().installed());
    EXPECT_FALSE(stack().currentOwner());
    EXPECT_FALSE(stack().currentInput());
    EXPECT_EQ(rig.tapGate->bits(), DragGestureTapState::closed());
    EXPECT_FALSE(rig.sinkMouseUp || rig.sinkControlLost) << "the sink's drag callbacks are cleared";
    EXPECT_EQ(rig.latest().scheduler->armedCount(), 0u) << "no timer of the stack is left armed";
}

TEST_F(DragStackInstallation, TheSettingInstallsOnlyWhenOnWithAManagerAndASinkAndTearsDownWhenOff) {
    stack().applySetting(false, true);
    EXPECT_TRUE(rig.built.empty()) << "off with nothing installed does nothing";
    stack().applySetting(true, false);
    EXPECT_TRUE(rig.built.empty()) << "on without a session manager or sink does nothing";
    // The first argument is the setting, the second whether a session manager and a sink are
    // there. Only this pair, with both true, builds a stack.
    stack().applySetting(true, true);
    EXPECT_TRUE(stack().installed());
    // Applying the same setting again must not rebuild, unlike a second install(), which replaces
    // the stack.
    stack().applySetting(true, true);
    EXPECT_EQ(rig.built.size(), 1u) << "on while installed keeps the stack";
    stack().applySetting(false, true);
    EXPECT_FALSE(stack().installed());
    EXPECT_TRUE(rig.latest().detached);
}

TEST_F(DragStackInstallation, ABuilderThatThrowsLeavesNothingInstalled) {
    DragStack::Parts parts;
    parts.localMachineID = A;
    parts.mainQueue = queues->mainQueue();
    // The exception must not leave install(): it is caught there, and its text ends up in the
    // trace line checked below.
    parts.build = [](const DragStackWiring&) -> DragStackComponents { throw std::invalid_argument("no sink"); };
    const auto failing = DragStack::make(std::move(parts));
    testsupport::TraceCapture trace;
    failing->install();
    EXPECT_FALSE(failing->installed());
    EXPECT_FALSE(failing->currentOwner());
    EXPECT_TRUE(trace.has("drag stack not installed: no sink"));
}

TEST_F(DragStackInstallation, TheSinksCallbacksReachTheInstalledOwnerOnTheMainQueue) {
    stack().install();
    testsupport::TraceCapture trace;
    // The mouse-up comes from the tap thread: it waits for the main queue.
    rig.sinkMouseUp();
    // No turn has run yet, because the callback only posts its work to the main queue. A turn
    // taken directly would run gesture code on the tap thread.
    EXPECT_TRUE(turnInputs(trace).empty());
    queues->runUntilIdle();
    // The sink reports the peer as a raw string, and the turn must carry it as the machine ID B.
    rig.sinkControlLost(B.raw);
    queues->runUntilIdle();
    EXPECT_EQ(turnInputs(trace),
              (std::vector<std::string>{dragTurnLabel(DragGestureInput{DragGestureInput::PhysicalMouseUp{}}),
                                        dragTurnLabel(DragGestureInput{DragGestureInput::ControlLost{B}})}));
    // A callback kept past the teardown finds no owner.
    const auto stale = rig.sinkMouseUp;
    // The copy above has to be made first, since teardown empties rig.sinkMouseUp. Calling the
    // copy afterwards is harmless to the gesture code: no turn results, even once the queue has
    // run.
    stack().teardown();
    testsupport::TraceCapture after;
    stale();
    queues->runUntilIdle();
    EXPECT_TRUE(turnInputs(after).empty());
}

// --- drag activity -----------------------------------------------------------------------------------

TEST_F(DragStackInstallation, ActivityNoticesGoOncePerPeerLivenessAndGeneration) {
    stack().install();
    rig.activePeer = B.raw;
    // The monitor's callback is copied out and called directly, in place of real drag samples.
    auto sample = rig.latest().monitor->onEvent();
    ASSERT_TRUE(sample);
    const platform::InputEventLocation at{10, 20};
    // Of these four live samples three are sent. The repeat for B is dropped, the change of peer
    // to C sends generation 1 again, and generation 2 is new to C.
    sample(DragActivityReport::dragging(1, at));
    sample(DragActivityReport::dragging(1, at));
    rig.activePeer = C.raw;
    sample(DragActivityReport::dragging(1, at));
    sample(DragActivityReport::dragging(2, at));
    // An end for a generation that is not the live one is ignored, the driver too.
    rig.told.clear();
    sample(DragActivityReport::ended(1, at));
    EXPECT_TRUE(rig.told.empty());
    // Ends generation 2, the live one. The repeat after it finds no live generation, so both the
    // peer and the driver hear of the end once.
    sample(DragActivityReport::ended(2, at));
    sample(DragActivityReport::ended(2, at));
    EXPECT_EQ(activitySent(*rig.latest().transport),
              (std::vector<std::string>{"mac-b:live:1", "mac-c:live:1", "mac-c:live:2", "mac-c:ended:2"}));
    EXPECT_EQ(rig.told, (std::vector<std::string>{"driver.note(2,ended)"}));
    EXPECT_EQ(stack().dragNotices().liveGeneration, std::nullopt);
}

TEST_F(DragStackInstallation, AFailedNoticeIsSentAgainWithTheSameContentsOnTheNextSample) {
    stack().install();
    rig.activePeer = B.raw;
    // The kind code is taken from an empty message of the right type, so the refusal applies to
    // activity notices and to no other kind.
    const uint8_t activityKind = M{M::DragActivity{}}.kindCode();
    rig.latest().transport->refuse(activityKind, Outcome::of(Outcome::Kind::refusedBySessionGuard));
    testsupport::TraceCapture trace;
    auto sample = rig.latest().monitor->onEvent();
    sample(DragActivityReport::dragging(3, {0, 0}));
    EXPECT_TRUE(activitySent(*rig.latest().transport).empty());
    EXPECT_TRUE(trace.has("drag activity not sent: refusedBySessionGuard; retrying on the next sample"));
    // Putting the earlier value back is what makes the retry possible. If the failed notice stayed
    // recorded as sent, the next sample, with the same peer, liveness and generation, would be
    // dropped as a repeat.
    EXPECT_EQ(stack().dragNotices().lastSent, std::nullopt) << "the notice before was put back";

    // Setting the outcome to sent lifts the refusal. The identical sample then goes out and still
    // carries generation 3.
    rig.latest().transport->refuse(activityKind, Outcome::of(Outcome::Kind::sent));
    sample(DragActivityReport::dragging(3, {0, 0}));
    EXPECT_EQ(activitySent(*rig.latest().transport), (std::vector<std::string>{"mac-b:live:3"}));

    // Without an installed stack there is no transport: the notice stays unsent.
    stack().teardown();
    testsupport::TraceCapture idle;
    stack().publishDragActivity(DragActivityReport::dragging(4, {0, 0}), true);
    EXPECT_TRUE(idle.has("drag activity not sent: no transport (a rewire is in flight)"));
    // Generation 4 failed, so the record falls back to the last notice that did go out, generation
    // 3 to B. That record outlives the teardown.
    EXPECT_EQ(stack().dragNotices().lastSent,
              (NativeDragActivityRouting::TransferableDragNotice{B.raw, true, 3}));
}

TEST_F(DragStackInstallation, TheGhostDragsActivityIsRelayedAndRepublishedUntilItGoesOut) {
    stack().install();
    rig.activePeer = B.raw;
    const uint8_t activityKind = M{M::DragActivity{}}.kindCode();
    const GhostDragActivityToken token{UUID::random()};
    const uint64_t generation = GhostDragActivityPublisher::firstGeneration;
    ASSERT_TRUE(rig.wiring && rig.wiring->relayGhostDragActivity);

    // The first relay is made to fail on the transport only. The manager and the driver are told
    // of the live drag all the same, because their news does not wait for the peer's.
    rig.latest().transport->refuse(activityKind, Outcome::of(Outcome::Kind::noSession));
    rig.wiring->relayGhostDragActivity(B.raw, token, true);
    EXPECT_EQ(rig.told, (std::vector<std::string>{"manager.proxyLive(true,mac-b)",
                                                  "driver.note(" + std::to_string(generation) + ",dragging)"}));
    EXPECT_TRUE(activitySent(*rig.latest().transport).empty());
    // Live again: no change, but the notice that failed goes out now.
    rig.latest().transport->refuse(activityKind, Outcome::of(Outcome::Kind::sent));
    rig.told.clear();
    rig.wiring->relayGhostDragActivity(B.raw, token, true);
    EXPECT_TRUE(rig.told.empty()) << "a re-publication tells neither the manager nor the driver";
    // An end carrying another token does not belong to the live ghost drag and changes nothing.
    // Only the next call, with the token that started it, sends the end.
    rig.wiring->relayGhostDragActivity(B.raw, GhostDragActivityToken{UUID::random()}, false);
    rig.wiring->relayGhostDragActivity(B.raw, token, false);
    EXPECT_EQ(activitySent(*rig.latest().transport),
              (std::vector<std::string>{"mac-b:live:" + std::to_string(generation),
                                        "mac-b:ended:" + std::to_string(generation)}));
    EXPECT_EQ(rig.told, (std::vector<std::string>{"manager.proxyLive(false,mac-b)",
                                                  "driver.note(" + std::to_string(generation) + ",ended)"}));
}

// --- feedback ----------------------------------------------------------------------------------------

TEST(DragStackFeedback, NoticeKeysNameTheGesture) {
    // Without a gesture the key is the fixed word "drag". Otherwise it is the two halves of the ID
    // in unsigned decimal, so the largest value must not come out as -1.
    EXPECT_EQ(DragStack::noticeKey(std::nullopt), "drag");
    EXPECT_EQ(DragStack::noticeKey(DragSessionID{1, 2}), "1-2");
    EXPECT_EQ(DragStack::noticeKey(DragSessionID{UINT64_MAX, 0}), "18446744073709551615-0");
}

TEST_F(DragStackInstallation, PostedNoticesAndRelayedGlowsCarryTheirKeysAndSeams) {
    // Notices and glows go into one list, so the final comparison also checks the order in which
    // the two kinds arrive.
    std::vector<std::string> glows;
    DragStack::Parts parts;
    parts.localMachineID = A;
    parts.mainQueue = queues->mainQueue();
    // The rig's builder is reused for this second stack, which makes rig.wiring the wiring of the
    // stack made here.
    parts.build = [&](const DragStackWiring& given) { return rig.build(given); };
    parts.notifyDragNotice = [&](const std::string& sentence, const std::string& key) {
        glows.push_back(key + " " + sentence);
    };
    parts.sendReturnGlow = [&](const MachineID& host, bool active, OverlayEdge edge, Point seam) {
        glows.push_back(host.raw + (active ? " on " : " off ") + std::to_string(static_cast<int>(edge)) + " " +
                        pointText(seam));
    };
    const auto own = DragStack::make(std::move(parts));
    own->install();
    ASSERT_TRUE(rig.wiring);
    const auto& feedback = rig.wiring->feedback;
    feedback.postNotification("Drag cancelled.", DragSessionID{1, 2});
    feedback.postNotification("Lost the connection mid-drag.", std::nullopt);
    feedback.relayGlow(B, OverlayEdge::right, Point{1279, 400.5}, true);
    // The same edge and point are passed as for the glow above, but switching off sends edge 0 and
    // the point (0,0): a glow that ends carries no position.
    feedback.relayGlow(B, OverlayEdge::right, Point{1279, 400.5}, false);
    EXPECT_EQ(glows, (std::vector<std::string>{"1-2 Drag cancelled.", "drag Lost the connection mid-drag.",
                                               "mac-b on 1 (1279,400.5)", "mac-b off 0 (0,0)"}));
    EXPECT_EQ(feedback.localMachineID(), A);
    EXPECT_FALSE(feedback.seamFor(B, A)) << "no live layout, no seam";
    own->teardown();
}

// A with two displays side by side, B under both of them, C far off touching nothing.
LayoutPlacement twoDisplaysOverB() {
    // Displays are given in each Mac's own coordinates, and the offset moves them into the shared
    // layout. A has no offset and covers x 0 to 2000 and y 0 to 800. B, 2000 wide and moved down
    // by 800, therefore touches the bottom of both of A's displays.
    LayoutPlacement layout;
    layout.machines[A] = Machine{A, {ferrovel::Display{DisplayID(1), Rect(0, 0, 1000, 800), 1.0},
                                     ferrovel::Display{DisplayID(2), Rect(1000, 0, 1000, 800), 1.0}}};
    layout.machines[B] = Machine{B, {ferrovel::Display{DisplayID(7), Rect(0, 0, 2000, 600), 1.0}}};
    layout.offsets[B] = Point{0, 800};
    layout.machines[C] = Machine{C, {ferrovel::Display{DisplayID(9), Rect(0, 0, 500, 500), 1.0}}};
    layout.offsets[C] = Point{9000, 9000};
    return layout;
}

TEST(DragStackFeedback, TheSeamFacesTheOtherMacOnThePointersDisplay) {
    const LayoutPlacement layout = twoDisplaysOverB();
    // The seam lies on the Mac named by "to", at the edge facing "from", in the coordinates of
    // "to". An empty seam means that none is expected.
    struct Case {
        const char* name;
        MachineID from, to;
        std::optional<Point> pointer;
        std::optional<std::pair<OverlayEdge, Point>> seam;
    };
    // The seam point is the middle of the shared stretch, on the last row inside the display. A's
    // first display gives (500,799): half of 1000, and 800 less one. The second gives (1500,799).
    // Seen on B, the stretch shared with A's first display gives (500,0) at the top.
    const Case cases[] = {
        {"the pointer on the second display picks its seam", B, A, Point{1500, 300},
         std::pair{OverlayEdge::bottom, Point{1500, 799}}},
        {"without a pointer the first seam", B, A, std::nullopt, std::pair{OverlayEdge::bottom, Point{500, 799}}},
        {"a pointer on no seam's display: the first seam", B, A, Point{-50, -50},
         std::pair{OverlayEdge::bottom, Point{500, 799}}},
        {"on the other Mac the pointer is not read", A, B, Point{1500, 300},
         std::pair{OverlayEdge::top, Point{500, 0}}},
        {"a Mac sharing no edge", C, A, Point{1500, 300}, std::nullopt},
        {"the same Mac", A, A, Point{1500, 300}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A is passed as the local Mac. The pointer counts only when the seam is on that Mac,
        // since its position says nothing about a display elsewhere.
        const auto seam = DragStack::feedbackSeam(layout, c.from, c.to, A, c.pointer);
        // Stops on a mismatch, so that neither optional is read while empty. The cases without a
        // seam are finished after this check.
        ASSERT_EQ(seam.has_value(), c.seam.has_value());
        if (!seam)
            continue;
        EXPECT_EQ(seam->edge, c.seam->first);
        EXPECT_EQ(pointText(seam->point), pointText(c.seam->second));
    }
}

}  // namespace
