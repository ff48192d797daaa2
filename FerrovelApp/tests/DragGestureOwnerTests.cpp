/*
 * Drives a DragGestureOwner through effect lists, submitted inputs and callbacks from its
 * collaborators, and compares the calls recorded by the doubles with the turns in the trace.
 * perform runs effects directly and is no turn by itself, while submit and offerSeam go through
 * the reducer and leave a traced turn. Many tests first install a node in the reducer's table,
 * because what an effect does depends on the gesture found there. Queues and time are manual, so
 * posted work and timers wait until a test calls runUntilIdle or advance. The last test joins two
 * owners over a bus and carries a drag from one Mac to the other and through its drop.
 */
#include <gtest/gtest.h>

#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "FerrovelApp/tests/DragGestureOwnerTestAccess.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "FerrovelCore/tests/DragGestureBus.h"
#include "FerrovelCore/tests/DragGestureTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TraceCapture.h"

namespace {

using namespace ferrovel;
using namespace ferrovel::drag_doubles;
using drag_test::A;
using drag_test::B;
using drag_test::C;
using drag_test::kEntry;
using drag_test::kG;
using drag_test::kHop;
using drag_test::nodeFor;
using drag_test::pending;
using drag_test::record;
using E = DragGestureEffect;
using I = DragGestureInput;
using M = DragGestureMessage;
using K = DragGestureDeadline;
using Outcome = DragHandoffSendOutcome;

// kG as the doubles print it.
const std::string kGText = "0-10";

// One owner over the real reducer and the recording doubles, on manual queues.
struct DragOwnerRig {
    // Declared first because members are initialised in this order: the default scheduler is built
    // on these queues, and the doubles below take the journal. The owner comes last, so it is also
    // the first member released.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues;
    // Shared by the doubles that take it, so calls to different collaborators can be compared as
    // one sequence.
    std::shared_ptr<DragCallJournal> journal = std::make_shared<DragCallJournal>();
    std::shared_ptr<CountingDragIDs> ids = std::make_shared<CountingDragIDs>();
    std::shared_ptr<RecordingDragTransport> transport;
    std::shared_ptr<RecordingPayloadHost> payload;
    std::shared_ptr<RecordingSeamCommitter> seams = std::make_shared<RecordingSeamCommitter>(journal);
    std::shared_ptr<RecordingInputAuthority> authority = std::make_shared<RecordingInputAuthority>(journal);
    std::shared_ptr<DragDeadlineScheduling> scheduler;
    // The same object the owner publishes to. Tests read it as the tap would, or set its bits
    // directly to begin with an open gate.
    std::shared_ptr<DragGestureTapGate> tapGate = std::make_shared<DragGestureTapGate>();
    std::shared_ptr<RecordingFeedbackPresenter> feedback =
        std::make_shared<RecordingFeedbackPresenter>(journal);
    std::shared_ptr<DragGestureOwner> owner;

    // With no arguments the rig is Mac A with a real deadline scheduler on its own manual queues.
    // Tests that cast the scheduler to DispatchDragDeadlineScheduler depend on that default;
    // passing another scheduler makes the cast invalid.
    explicit DragOwnerRig(MachineID self = A, std::shared_ptr<DragDeadlineScheduling> deadlines = nullptr,
                          std::shared_ptr<platform::ManualDispatchQueueFactory> sharedQueues = nullptr)
        : queues(sharedQueues ? std::move(sharedQueues)
                              : std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000)),
          transport(std::make_shared<RecordingDragTransport>(self, journal)),
          payload(std::make_shared<RecordingPayloadHost>(self, journal)),
          scheduler(deadlines ? std::move(deadlines)
                              : std::make_shared<DispatchDragDeadlineScheduler>(*queues)) {
        transport->setPeers({A, B, C});
        // The authority fills two places, so its calls with the control prefix and those with the
        // input prefix land in one list in the order they happen. The name function turns mac-b
        // into "Mac mac-b", the form the name checks expect.
        owner = DragGestureOwner::make({self, ids, transport, payload, seams, authority, authority, scheduler,
                                        tapGate, feedback, [](const MachineID& m) { return "Mac " + m.raw; },
                                        queues->mainQueue()});
    }
    DragGestureReducer& reducer() { return DragGestureOwnerTestAccess::reducer(*owner); }
    // Puts the node in the table without a turn, so the trace stays empty and no effects run.
    // Installing nodes with different IDs adds to the table.
    void install(const DragGestureNode& node) { DragGestureReducerTestAccess::install(reducer(), node); }
    // A controls; the drag is on C at generation 1 (source B), hopping to `to`; the engine's token is 41.
    void installControlledHop(const MachineID& to, bool awaitingCommit = true) {
        DragGestureNode node = nodeFor(record(A, B, C, 1, {A, B, C}));
        // The pending hop carries generation 2, one above the record's 1, and token 41, which is
        // the number the tests pass in CommitHop and expect in the seam calls.
        node.pendingHop = pending(to, 2, 41);
        node.pendingHop->awaitingCommit = awaitingCommit;
        node.manifest = drag_test::manifest();
        node.keepaliveArmed = true;
        install(node);
    }
};

// Trace lines without an arrow, such as the note about a stale fire, are left out. An empty result
// therefore means that no turn was traced, not that the trace is silent.
std::vector<std::string> turnInputs(const testsupport::TraceCapture& trace) {
    return DragGestureOwnerTestAccess::turnInputs(trace);
}

// Compares whole lines, so a call with a different generation or point does not count as found.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// --- the turn loop --------------------------------------------------------------------------------------

TEST(DragGestureOwnerTurns, InputsSubmittedDuringATurnWaitForItAndUrgentOnesGoFirst) {
    DragOwnerRig rig;
    testsupport::TraceCapture trace;
    const DragSessionID other{9, 9};
    size_t turnsWhenSubmitted = 0;
    // Runs inside the probe effect of the seam's turn. It submits two ordinary inputs and then an
    // urgent one; the expected order afterwards is hopCommitted, probeFailed, escape, so the
    // urgent input overtakes both while the ordinary ones keep their order.
    rig.payload->onCall = [&](const std::string& line) {
        // Later turns may call the payload host too; without this filter such a call would submit
        // the three inputs again.
        if (line.rfind("payload.probe(", 0) != 0)
            return;
        rig.owner->submit(I::ProbeFailed{other}, false);
        rig.owner->submit(I::Escape{}, false);
        rig.owner->submit(I::HopCommitted{other, kHop}, true);
        turnsWhenSubmitted = turnInputs(trace).size();
    };
    rig.owner->offerSeam({41, A, B, Point{5, 6}, 3});

    // The count is 1 and not 0 because the seam's own line is traced before its effects run. A
    // nested turn would have raised it further.
    EXPECT_EQ(turnsWhenSubmitted, 1u) << "no nested turn ran inside the probe";
    const std::vector<std::string> inputs = turnInputs(trace);
    // Guards the begin() + 4 below. More turns may follow the first four, so just those are
    // compared.
    ASSERT_GE(inputs.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(inputs.begin(), inputs.begin() + 4),
              (std::vector<std::string>{"seam(41)", "hopCommitted", "probeFailed", "escape"}));
    // The seam line as the trace shows it; the gesture and hop IDs came from the generator.
    EXPECT_EQ(trace.messages(DragGestureOwner::traceCategory).front(),
              "seam(41) \u2192 probe arm(hopPrepare) arm(keepaliveTick) feedback "
              "tapGate(live=true,pending=true,ghost=false,controls=true,held=true)");
    ASSERT_FALSE(rig.payload->calls.empty());
    EXPECT_EQ(rig.payload->calls.front(), "payload.probe(256-1)") << "the gesture ID came from the generator";
}

TEST(DragGestureOwnerTurns, AFailingComponentDoesNotStopTheListOrTheLoop) {
    DragOwnerRig rig;
    testsupport::TraceCapture trace;
    const DragGestureTapState open{true, false, false, true, true};
    rig.payload->onCall = [](const std::string& line) {
        if (line.rfind("payload.probe(", 0) == 0)
            throw std::runtime_error("probe exploded");
    };
    // The throwing effect stands first, so the next two checks show that the rest of the list
    // still ran and that the tap state was still published at its end.
    rig.owner->perform({E::Probe{kG}, E::RetireControlAsOrdinary{kG}, E::TapGate{open}});
    EXPECT_TRUE(trace.has("probe failed: probe exploded"));
    EXPECT_EQ(rig.authority->calls.back(), "input.retireControlAsOrdinary(" + kGText + ")");
    EXPECT_EQ(rig.tapGate->bits(), open);

    // A turn whose effects throw still ends, so the next input gets its own turn.
    rig.owner->offerSeam({41, A, B, Point{5, 6}, 3});
    // No node exists for gesture 4-4, so the reducer answers with no effects and the line ends
    // right after the arrow and its space.
    rig.owner->submit(I::Deadline{DragSessionID{4, 4}, K::hopPrepare}, false);
    const auto lines = trace.messages(DragGestureOwner::traceCategory);
    EXPECT_EQ(lines.back(), "deadline(hopPrepare) \u2192 ") << "an empty list leaves nothing after the arrow";
}

TEST(DragGestureOwnerTurns, TurnLabels) {
    // The flags alternate, so a label that swapped two neighbouring ones, such as live and
    // pending, would not match.
    const DragGestureTapState state{true, false, true, false, true};
    // Other tests compare turns by these strings, so changing a label means changing their
    // expectations too. Some inputs show a detail in brackets, such as the seam's token or the
    // deadline's kind; others, such as ghostEnded, show nothing of their values.
    const struct {
        I input;
        const char* label;
    } inputs[] = {
        {I::Seam{7, A, B, kEntry, 1, kG, kHop, {}}, "seam(7)"},
        {I::Message{M::HopReady{kHop}, B, {}}, "recv(hopReady)"},
        {I::Deadline{kG, K::hopCapture}, "deadline(hopCapture)"},
        {I::HopCommitRefused{kG, kHop, DragHopRefusal::pointerDidNotCross},
         "hopCommitRefused(pointerDidNotCross)"},
        {I::PhysicalMouseUp{}, "mouseUp"},
        {I::GhostEnded{kG, 1, DragOperation::copy, std::nullopt}, "ghostEnded"},
        {I::PeerDeparting{B}, "peerDeparting"},
    };
    for (const auto& c : inputs)
        EXPECT_EQ(dragTurnLabel(c.input), c.label);
    // Gesture IDs do not appear in these labels: CommitHop with kG and token 12 gives
    // commitHop(12), and RetireControlAsOrdinary gives its bare name.
    const struct {
        E effect;
        const char* label;
    } effects[] = {
        {E::Send{M::Keepalive{kG}, B}, "send(keepalive)"},
        {E::CommitHop{kG, 12}, "commitHop(12)"},
        {E::RollbackHop{13}, "rollbackHop(13)"},
        {E::ArmDeadline{kG, K::hopLaunch, 5}, "arm(hopLaunch)"},
        {E::CancelDeadline{kG, K::participantLiveness}, "cancel(participantLiveness)"},
        {E::Feedback{DragGestureFeedback::SeamWaitEnded{}}, "feedback"},
        {E::RetireControlAsOrdinary{kG}, "retireControlAsOrdinary"},
        {E::TapGate{state}, "tapGate(live=true,pending=false,ghost=true,controls=false,held=true)"},
    };
    for (const auto& c : effects)
        EXPECT_EQ(dragTurnLabel(c.effect), c.label);
}

TEST(DragGestureOwnerTurns, KnownControllersOutliveTheTurnThatDroppedTheGesture) {
    DragOwnerRig rig;
    // B controls the drag and is its source, while this Mac, A, hosts it. With the drop recorded
    // and the node draining, DrainFinished is the input that lets the reducer drop the gesture.
    DragGestureNode node = nodeFor(record(B, B, A, 1, {A, B}));
    node.terminal = drag_test::dropped(DragOperation::copy);
    node.draining = true;
    rig.install(node);
    std::optional<std::string> nameDuringTurn;
    // The forget effect runs after the reducer has already removed the node but before the turn is
    // over, which is the moment the owner's own record of controllers is needed.
    rig.payload->onCall = [&](const std::string& line) {
        if (line.rfind("payload.forget(", 0) == 0)
            nameDuringTurn = rig.owner->remoteControllerName(kG);
    };
    rig.owner->submit(I::DrainFinished{kG}, false);
    EXPECT_EQ(nameDuringTurn, "Mac mac-b") << "the reducer had dropped it, the owner still knew";
    EXPECT_FALSE(rig.reducer().nodes().contains(kG));
    // That record lasts no longer than the turn, so asking again now gives no name.
    EXPECT_FALSE(rig.owner->knownControllers().contains(kG));
    EXPECT_EQ(rig.owner->remoteControllerName(kG), std::nullopt);
}

// --- commits and control --------------------------------------------------------------------------------

TEST(DragGestureOwnerControl, ConfirmedCommitIsFollowedByHopCommittedAndARefusedClaimRollsItsTokenBack) {
    // Both rounds start with the same confirmed commit and differ in the answer to the claim that
    // follows from the hopCommitted turn.
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "claim granted" : "claim refused");
        DragOwnerRig rig;
        testsupport::TraceCapture trace;
        rig.installControlledHop(drag_test::D);
        // The rig's default peers are A, B and C, so the hop's destination D has to be added here.
        rig.transport->setPeers({B, C, drag_test::D});
        rig.authority->claimAnswer = granted;
        rig.owner->perform({E::CommitHop{kG, 41}});

        const std::vector<std::string> inputs = turnInputs(trace);
        ASSERT_FALSE(inputs.empty());
        // The direct perform leaves no turn line, so the first one is the input the owner
        // submitted after the engine confirmed the crossing.
        EXPECT_EQ(inputs.front(), "hopCommitted");
        const std::vector<std::string> calls = rig.journal->lines();
        const std::string claim = "control.claimControl(mac-d,(12.5,300)," + kGText + ")";
        ASSERT_TRUE(contains(calls, "seams.commitSeam(41)"));
        ASSERT_TRUE(contains(calls, claim));
        // Reads both ways: token 41 must be rolled back when the claim is refused, and must not be
        // when it is granted.
        EXPECT_EQ(contains(calls, "seams.rollbackSeam(41)"), !granted);
        // The token is held from the commit until the claim uses it up, whatever the answer, so
        // none may remain in either round.
        EXPECT_TRUE(rig.owner->committedSeamTokens().empty()) << "the claim took the token";
        if (granted) {
            // The accepted claim stores the hop's generation, 2, not the record's earlier 1. After
            // a refusal nothing is stored for the gesture.
            EXPECT_EQ(rig.owner->boundaryGenerations().at(kG), 2u);
            EXPECT_TRUE(
                contains(calls, "input.commitControl(mac-d,(12.5,300)," + kGText + ",2,afterRelease)"))
                << "C was released earlier in the same list";
        } else {
            EXPECT_FALSE(rig.owner->boundaryGenerations().contains(kG));
            EXPECT_TRUE(contains(inputs, "claimRefused"));
            EXPECT_TRUE(trace.has("control claim refused after the engine committed"));
        }
    }
}

TEST(DragGestureOwnerControl, CommitRefusals) {
    const DragSessionID otherGesture{5, 5};
    // One way for a CommitHop to fail, with the seam calls, first turn and trace note it should
    // leave. No turn means the reducer is not told at all; a null trace means no note is checked.
    struct Case {
        const char* what;
        bool hopPending;
        // The gesture the input authority already reports as holding the boundary, if there is
        // one.
        std::optional<DragSessionID> boundary;
        bool engineCrosses;
        std::vector<std::string> calls;
        std::optional<std::string> turn;
        const char* trace;
    };
    // The first two cases end before the engine is asked to commit, so their token is rolled back.
    // In the third the engine is asked and does not cross, so commitSeam stands alone with no
    // rollback after it.
    const Case cases[] = {
        {"hop already gone",
         false,
         std::nullopt,
         true,
         {"seams.rollbackSeam(41)"},
         std::nullopt,
         "commit asked for a hop that is already gone"},
        {"boundary held by another gesture",
         true,
         otherGesture,
         true,
         {"seams.rollbackSeam(41)"},
         "hopCommitRefused(boundaryHeldByAnotherDrag)",
         "commit refused: the input boundary belongs to another gesture"},
        {"engine did not cross",
         true,
         std::nullopt,
         false,
         {"seams.commitSeam(41)"},
         "hopCommitRefused(pointerDidNotCross)",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DragOwnerRig rig;
        testsupport::TraceCapture trace;
        // For a hop that is already gone nothing is installed, so the reducer does not know kG
        // either.
        if (c.hopPending)
            rig.installControlledHop(B);
        rig.authority->committed = c.boundary;
        rig.seams->commitAnswer = c.engineCrosses;
        rig.owner->perform({E::CommitHop{kG, 41}});
        EXPECT_EQ(rig.seams->calls, c.calls);
        // A token may be kept only after a confirmed crossing, so a refused commit must leave
        // none.
        EXPECT_TRUE(rig.owner->committedSeamTokens().empty());
        const auto inputs = turnInputs(trace);
        if (c.turn) {
            ASSERT_FALSE(inputs.empty());
            EXPECT_EQ(inputs.front(), *c.turn);
        } else {
            EXPECT_TRUE(inputs.empty());
        }
        if (c.trace) {
            EXPECT_TRUE(trace.has(c.trace));
        }
    }
}

TEST(DragGestureOwnerControl, ReleasedMacGetsControlBackWhenTheNextClaimIsRefused) {
    struct Case {
        const char* what;
        // Answers to the claims in the order they are made. {false, true} refuses C's claim and
        // then grants the one that gives control back to A.
        std::deque<bool> answers;
        // Where A's cursor is known to be. Control goes back to A at this point, or at the refused
        // claim's entry if it is empty.
        std::optional<Point> cursorOnA;
        std::vector<std::string> calls;
        bool claimRefusedQueued;
    };
    const std::string& g = kGText;
    // In the first case A is claimed at (40,50), its cursor; in the second at (12.5,300), which is
    // kEntry, the point meant for C. The cursor is asked for after the refusal, and in the granted
    // case neither that question nor a second claim appears.
    const Case cases[] = {
        {"refused, cursor known",
         {false, true},
         Point{40, 50},
         {"control.releaseControl(mac-a," + g + ")", "control.claimControl(mac-c,(12.5,300)," + g + ")",
          "seams.localCursor(mac-a)", "control.claimControl(mac-a,(40,50)," + g + ")"},
         true},
        {"refused, no cursor: at the entry",
         {false, false},
         std::nullopt,
         {"control.releaseControl(mac-a," + g + ")", "control.claimControl(mac-c,(12.5,300)," + g + ")",
          "seams.localCursor(mac-a)", "control.claimControl(mac-a,(12.5,300)," + g + ")"},
         true},
        {"granted",
         {true},
         std::nullopt,
         {"control.releaseControl(mac-a," + g + ")", "control.claimControl(mac-c,(12.5,300)," + g + ")",
          "input.commitControl(mac-c,(12.5,300)," + g + ",2,afterRelease)"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This rig is Mac B, so both A, which is released, and C, which is claimed, are other
        // Macs.
        DragOwnerRig rig(B);
        testsupport::TraceCapture trace;
        // B controls a live gesture; no home entry, so the release brings nothing home.
        rig.install(nodeFor(record(B, B, A, 1, {A, B})));
        rig.authority->claimAnswers = c.answers;
        if (c.cursorOnA)
            rig.seams->cursors[A] = *c.cursorOnA;
        // The two effects have to share one list: the owner gives control back to the Mac released
        // earlier in it.
        rig.owner->perform({E::ReleaseControl{A, kG, std::nullopt}, E::ClaimControl{C, kEntry, kG, 2}});
        auto calls = rig.journal->lines();
        // The journal also holds transport and payload calls, which are not part of this sequence.
        // Lines with the control, input and seams prefixes stay, in their order.
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& l) {
                                       return l.rfind("control.", 0) != 0 && l.rfind("input.", 0) != 0 &&
                                              l.rfind("seams.", 0) != 0;
                                   }),
                    calls.end());
        // What the claimRefused turn does afterwards is the reducer's; the owner's part comes first.
        ASSERT_GE(calls.size(), c.calls.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + c.calls.size()), c.calls);
        EXPECT_EQ(contains(turnInputs(trace), "claimRefused"), c.claimRefusedQueued);
    }
}

TEST(DragGestureOwnerControl, ReleaseWithHomeEntryEndsTheBoundaryOrTheOrdinaryCrossing) {
    const std::string& g = kGText;
    for (const bool holdsBoundary : {true, false}) {
        SCOPED_TRACE(holdsBoundary ? "gesture holds the boundary" : "ordinary crossing");
        DragOwnerRig rig;
        // Unset, the boundary belongs to no gesture, and the same effect then has to return
        // control as an ordinary crossing.
        if (holdsBoundary)
            rig.authority->committed = kG;
        rig.owner->perform({E::ReleaseControl{B, kG, Point{3, 4}}});
        // Control is released first in both rounds, and the home entry (3,4) is then passed to one
        // way home or the other, never both. The whole list is compared, so a second return would
        // fail.
        EXPECT_EQ(
            rig.authority->calls,
            (std::vector<std::string>{"control.releaseControl(mac-b," + g + ")",
                                      holdsBoundary ? "input.releaseCommittedDrag(" + g + ",(3,4))"
                                                    : "input.returnOrdinaryControlHome((3,4)," + g + ")"}));
    }
}

TEST(DragGestureOwnerControl, MouseUpReachesOnlyTheGenerationOfTheLastAcceptedClaim) {
    DragOwnerRig rig;
    const std::string& g = kGText;
    rig.owner->perform({E::RouteMouseUp{kG, A}});
    EXPECT_TRUE(rig.authority->calls.empty()) << "a mouse-up to this Mac is nothing";
    // The mouse-up is still routed without an accepted claim, with generation 0 in place of a real
    // one.
    rig.owner->perform({E::RouteMouseUp{kG, B}});
    EXPECT_EQ(rig.authority->calls.back(), "input.routeMouseUp(" + g + ",0)") << "no accepted claim";
    // The claim takes effect within its list, so the mouse-up right behind it already carries
    // generation 3.
    rig.owner->perform({E::ClaimControl{B, kEntry, kG, 3}, E::RouteMouseUp{kG, B}});
    EXPECT_EQ(rig.authority->calls.back(), "input.routeMouseUp(" + g + ",3)");
}

// --- the tap gate and the seam wait ---------------------------------------------------------------------

TEST(DragGestureOwnerGate, LastTapStateOfAListIsPublishedOnceAfterIt) {
    DragOwnerRig rig;
    // The two states differ only in the second flag, hopPending, which decides whether a seam wait
    // is going on.
    const DragGestureTapState waiting{true, true, false, true, true};
    const DragGestureTapState held{true, false, false, true, true};
    std::optional<DragGestureTapState> gateDuringList;
    // The probe stands between two tap states in the list, so this reads the gate after the first
    // was met and before the list has ended.
    rig.payload->onCall = [&](const std::string&) { gateDuringList = rig.tapGate->bits(); };

    // held is replaced by waiting before anything is published. Writing each state at once would
    // briefly show the tap a state the list had already moved past.
    rig.owner->perform({E::TapGate{held}, E::Probe{kG}, E::TapGate{waiting}});
    EXPECT_EQ(gateDuringList, DragGestureTapState::closed()) << "nothing is written before the list ends";
    EXPECT_EQ(rig.tapGate->bits(), waiting);
    EXPECT_TRUE(rig.owner->seamWaitPending());

    rig.owner->perform({E::Probe{kG}});
    EXPECT_EQ(rig.tapGate->bits(), waiting) << "a list without tapGate leaves the gate";
    // No feedback so far: starting a wait, or running a list that says nothing about it, does not
    // end one.
    EXPECT_TRUE(rig.feedback->presented.empty());

    // The first list takes hopPending from true to false, which is what ends the wait. The second
    // publishes the same state again, with no change to report.
    rig.owner->perform({E::TapGate{held}});
    rig.owner->perform({E::TapGate{held}});
    EXPECT_EQ(rig.feedback->kinds(), std::vector{DragGestureFeedback::Kind::seamWaitEnded})
        << "the wait ends once when hopPending falls";
    EXPECT_FALSE(rig.owner->seamWaitPending());
}

// --- send refusals --------------------------------------------------------------------------------------

TEST(DragGestureOwnerSends, RefusedSendsBecomeTheInputsTheReducerExpects) {
    const DragSessionID unknown{3, 3};
    const Outcome peerNotCapable = Outcome::of(Outcome::Kind::peerNotCapable);
    // A message, the outcome the transport gives for it, and the complete list of turns that
    // should follow.
    struct Case {
        const char* what;
        M message;
        MachineID to;
        Outcome outcome;
        std::vector<std::string> turns;
        const char* trace;
    };
    // The turns depend on the message as well as the outcome. With the same peerNotCapable, a
    // refused hopNotice causes no turn, while a refused prepareHop first becomes the hopRefused
    // its destination would have sent and then a sendFailed. noSession is different again: it
    // counts as a lost link and nothing else.
    const Case cases[] = {
        {"hopNotice is dropped",
         M::HopNotice{kG, B, DragHopRefusal::busy},
         C,
         peerNotCapable,
         {},
         "send refused msg=hopNotice outcome=peerNotCapable"},
        {"prepareHop: the destination's refusal, then sendFailed",
         M::PrepareHop{kHop, record(A, B, C, 1, {A, B, C}), B},
         C,
         peerNotCapable,
         {"recv(hopRefused)", "sendFailed"},
         "send refused msg=prepareHop outcome=peerNotCapable"},
        {"noSession: linkLost only",
         M::PrepareHop{kHop, record(A, B, C, 1, {A, B, C}), B},
         C,
         Outcome::of(Outcome::Kind::noSession),
         {"linkLost"},
         "outcome=noSession"},
        {"hopReady for a hop another Mac controls: sendFailed only",
         M::HopReady{DragHopID{8, 8}},
         C,
         Outcome::of(Outcome::Kind::refusedByPeerRouting),
         {"sendFailed"},
         "outcome=refusedByPeerRouting"},
        {"keepalive for a forgotten gesture: nothing",
         M::Keepalive{unknown},
         B,
         Outcome::of(Outcome::Kind::refusedBySessionGuard),
         {},
         "send refused msg=keepalive"},
        {"oversized keepalive",
         M::Keepalive{kG},
         B,
         Outcome::oversizedForControlFrame(5000, 4012),
         {"sendFailed"},
         "outcome=oversizedForControlFrame(encodedRecordBytes: 5000, limit: 4012)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DragOwnerRig rig;
        rig.installControlledHop(B, false);
        // A gesture another Mac controls, whose hop 8-8 this Mac takes part in.
        DragGestureNode foreign = nodeFor(record(B, B, C, 1, {A, B, C}, DragSessionID{0, 20}));
        foreign.pendingHop = pending(A, 2, std::nullopt, DragHopID{8, 8});
        rig.install(foreign);
        testsupport::TraceCapture trace;
        // The refusal is set for the message's kind, so it applies to the one message each case
        // sends.
        rig.transport->refuse(c.message.kindCode(), c.outcome);
        rig.owner->perform({E::Send{c.message, c.to}});
        // The full list is compared, so an extra turn after the expected ones would fail the case.
        EXPECT_EQ(turnInputs(trace), c.turns);
        EXPECT_TRUE(trace.has(c.trace));
    }
}

TEST(DragGestureOwnerSends, OutcomeToRefusalTable) {
    using Kind = Outcome::Kind;
    // Gives the hop refusal that stands for a failed send. sent has none because nothing failed,
    // and noSession has none because it is reported as linkLost, as the prepareHop case in the
    // test before this one shows.
    const struct {
        Outcome outcome;
        std::optional<DragHopRefusal> refusal;
    } rows[] = {
        {Outcome::oversizedForControlFrame(1, 2), DragHopRefusal::malformed},
        {Outcome::of(Kind::peerNotCapable), DragHopRefusal::unsupportedPeer},
        {Outcome::of(Kind::notEncodable), DragHopRefusal::malformed},
        {Outcome::of(Kind::refusedBySessionGuard), DragHopRefusal::malformed},
        {Outcome::of(Kind::refusedByPeerRouting), DragHopRefusal::busy},
        {Outcome::of(Kind::hostAccessDenied), DragHopRefusal::localPermissionDenied},
        {Outcome::of(Kind::sent), std::nullopt},
        {Outcome::of(Kind::noSession), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row.outcome));
        EXPECT_EQ(dragHopRefusal(row.outcome), row.refusal);
    }
}

// --- what peers send ------------------------------------------------------------------------------------

TEST(DragGestureOwnerPeers, WhatAPeerSendsIsHandledOnTheMainQueueAndUnknownOnesChangeNothing) {
    DragOwnerRig rig;
    testsupport::TraceCapture trace;
    rig.installControlledHop(B, false);
    // A copy taken before anything arrives. The later comparisons are by value, so a change to any
    // part that equality covers would show.
    const DragGestureReducer before = rig.reducer();
    const struct {
        const char* what;
        M message;
    } ignored[] = {
        {"keepalive for an unknown gesture", M::Keepalive{DragSessionID{4, 4}}},
        {"hopReady for an unknown hop", M::HopReady{DragHopID{6, 6}}},
        {"commitHop at a stale generation", M::CommitHop{kHop, record(A, B, C, 1, {A, B, C}), std::nullopt}},
        {"terminal for an unknown gesture",
         M::Terminal{record(B, B, B, 0, {B}, DragSessionID{4, 4}), drag_test::dropped(DragOperation::copy)}},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.what);
        // Starts each round with an empty journal, so the check below covers the calls of this one
        // message.
        rig.journal->clear();
        // Delivery by itself must change nothing: the work is posted to the main queue, which
        // stands still until runUntilIdle. After that the message is looked at, found to fit no
        // gesture or hop, and traced as ignored.
        rig.transport->deliverGesture(B, c.message);
        EXPECT_EQ(rig.reducer(), before) << "nothing before the main queue runs";
        rig.queues->runUntilIdle();
        EXPECT_EQ(rig.reducer(), before);
        EXPECT_EQ(rig.journal->lines(), std::vector<std::string>{});
        EXPECT_TRUE(trace.has("recv(" + c.message.traceLabel() + ") from mac-b ignored"));
    }

    // Drag activity goes to the seams and is no input.
    trace.clear();
    // The gesture messages above pass through the reducer, but this one leads straight to the
    // seams, so it shows up as a call and not as a turn.
    rig.transport->deliverGesture(C, M::DragActivity{true, 7});
    rig.queues->runUntilIdle();
    EXPECT_EQ(rig.journal->lines(), std::vector<std::string>{"seams.notePeerTransferableDrag(mac-c,7,true)"});
    EXPECT_TRUE(turnInputs(trace).empty());

    // After teardown nothing is reached, and the drop is traced.
    const auto transport = rig.transport;
    rig.journal->clear();
    // The keepalive is for kG, which the reducer knows, and is already posted when the owner goes
    // away. It is dropped because the owner is gone by the time the queue runs, not because the
    // gesture is unknown.
    transport->deliverGesture(B, M::Keepalive{kG});
    rig.owner.reset();
    rig.queues->runUntilIdle();
    EXPECT_TRUE(rig.journal->lines().empty());
    EXPECT_TRUE(trace.has("recv(keepalive) from mac-b dropped: no drag owner"));
}

TEST(DragGestureOwnerPeers, LostPeerIsDepartingThenTheHostHearsThenTheLinkIsLost) {
    DragOwnerRig rig;
    testsupport::TraceCapture trace;
    std::vector<std::string> order;
    // Notes each payload call together with the number of turns traced by then. turns=1 puts
    // peerLost after the peerDeparting turn and before the linkLost one.
    rig.payload->onCall = [&](const std::string& line) {
        order.push_back(line);
        order.push_back("turns=" + std::to_string(turnInputs(trace).size()));
    };
    rig.transport->losePeer(B);
    // The loss is reported through the main queue as well, so no turn may run before it does.
    EXPECT_TRUE(turnInputs(trace).empty());
    rig.queues->runUntilIdle();
    EXPECT_EQ(turnInputs(trace), (std::vector<std::string>{"peerDeparting", "linkLost"}));
    EXPECT_EQ(order, (std::vector<std::string>{"payload.peerLost(mac-b)", "turns=1"}));

    // Handoff records take another way than gesture messages: they are passed on to the payload
    // host.
    rig.transport->deliverRecord(C, DragHandoffRecord{});
    rig.queues->runUntilIdle();
    EXPECT_EQ(rig.payload->calls.back(), "payload.handle(mac-c)");
}

// --- deadlines ------------------------------------------------------------------------------------------

TEST(DragGestureOwnerDeadlines, ReArmingCancelsTheFirstTimerAndOnlyTheSecondFires) {
    DragOwnerRig rig;
    testsupport::TraceCapture trace;
    // Both timers start at virtual time 0, due at 1,000 and 5,000 ns. Advancing by 1,000 passes
    // the first due time with no turn, and 4,000 more reaches exactly the second.
    rig.owner->perform({E::ArmDeadline{kG, K::hopPrepare, 1'000}});
    const uint64_t first = rig.owner->lastDeadlineToken();
    rig.owner->perform({E::ArmDeadline{kG, K::hopPrepare, 5'000}});
    const uint64_t secondOne = rig.owner->lastDeadlineToken();
    EXPECT_GT(secondOne, first);
    // Holds because this rig was built with its default scheduler.
    auto& scheduler = static_cast<DispatchDragDeadlineScheduler&>(*rig.scheduler);
    EXPECT_EQ(scheduler.armedCount(), 1u);
    rig.queues->advance(1'000);
    EXPECT_TRUE(turnInputs(trace).empty()) << "the first timer was cancelled";
    rig.queues->advance(4'000);
    EXPECT_EQ(turnInputs(trace), std::vector<std::string>{"deadline(hopPrepare)"});
    // A deadline that has fired must leave the owner's table as well as the scheduler's, or the
    // owner would go on counting it as armed.
    EXPECT_TRUE(rig.owner->armedDeadlines().empty());
    EXPECT_EQ(scheduler.armedCount(), 0u);
}

TEST(DragGestureOwnerDeadlines, AFireAlreadyOnItsWayIsIgnoredOnceItsDeadlineMoved) {
    // Three ways in which a deadline can move while its fire waits on the main queue. The re-armed
    // case is the subtle one: the same gesture and kind are armed again, so checking those two
    // alone would let the old fire through.
    const struct {
        const char* what;
        std::vector<E> meanwhile;
    } cases[] = {
        {"re-armed", {E::ArmDeadline{kG, K::hopLaunch, 10}}},
        {"cancelled", {E::CancelDeadline{kG, K::hopLaunch}}},
        {"forgotten", {E::Forget{kG}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This scheduler fires a timer when told to, which lets the test put the change exactly
        // between the fire and the main-queue task.
        auto scheduler = std::make_shared<RecordingDeadlineScheduler>();
        DragOwnerRig rig(A, scheduler);
        testsupport::TraceCapture trace;
        rig.owner->perform({E::ArmDeadline{kG, K::hopLaunch, 10}});
        const uint64_t token = rig.owner->lastDeadlineToken();
        ASSERT_TRUE(scheduler->fire(token));  // on the scheduler's queue: the main-queue task is posted
        // Too late to stop the fire in the scheduler, so the owner has to notice for itself that
        // it no longer applies.
        rig.owner->perform(c.meanwhile);
        rig.queues->runUntilIdle();
        EXPECT_TRUE(trace.has("stale hopLaunch fire ignored"));
        EXPECT_TRUE(turnInputs(trace).empty());
    }
}

TEST(DragGestureOwnerDeadlines, OwnerAndAnotherClientOfOneSchedulerKeepTheirTimersApart) {
    DragOwnerRig rig;
    testsupport::TraceCapture trace;
    auto& scheduler = *rig.scheduler;
    int otherFired = 0;
    // The other client (the payload host, say) arms first and numbers its timer from the same counter.
    const uint64_t otherToken = scheduler.nextToken();
    scheduler.schedule(otherToken, 3'000, [&] { ++otherFired; });
    rig.owner->perform(
        {E::ArmDeadline{kG, K::keepaliveTick, 1'000}, E::ArmDeadline{kG, K::hopPrepare, 2'000}});
    EXPECT_NE(rig.owner->lastDeadlineToken(), otherToken);
    // One timer is cancelled by its kind and the other by forgetting the gesture, so both ways of
    // cancelling are tried against the foreign timer.
    rig.owner->perform({E::CancelDeadline{kG, K::keepaliveTick}, E::Forget{kG}});
    rig.queues->advance(3'000);
    EXPECT_EQ(otherFired, 1) << "the owner's cancels left the other timer armed";

    // And the other client's cancel leaves the owner's timer.
    rig.owner->perform({E::ArmDeadline{kG, K::hopCapture, 1'000}});
    // Armed at 3,000 ns to come due at 3,500, and cancelled before then. The owner's hopCapture is
    // due at 4,000 and must still fire.
    const uint64_t next = scheduler.nextToken();
    scheduler.schedule(next, 500, [&] { ++otherFired; });
    scheduler.cancel(next);
    // This timer has already fired. Cancelling its token again must not touch another timer.
    scheduler.cancel(otherToken);
    rig.queues->advance(1'000);
    EXPECT_EQ(turnInputs(trace), std::vector<std::string>{"deadline(hopCapture)"});
    EXPECT_EQ(otherFired, 1);
}

// --- ghosts, forgetting, retiring -----------------------------------------------------------------------

TEST(DragGestureOwnerRetire, RetiringAGhostNeedsTheHostedGenerationAndSettlesTheCrossedDrops) {
    using S = DragPayloadHosting::GhostSession;
    const std::string& g = kGText;
    // As the cases show, the session's values are whether there is a proxy, its generation,
    // whether it dropped, and whether it is hosting. The effect names generation 2, so {true, 1,
    // ...} belongs to another hop and is left alone, as is a session without a proxy. A dropped
    // one is settled as accepted and a carried-back one as abandoned, while one that is not
    // hosting is retired with nothing to settle.
    const struct {
        const char* what;
        std::optional<S> session;
        std::vector<std::string> calls;
        const char* payloadTrace;
    } cases[] = {
        {"no session", std::nullopt, {}, nullptr},
        {"no proxy", S{false, 2, false, true}, {}, nullptr},
        {"another generation", S{true, 1, false, true}, {}, nullptr},
        {"carried back",
         S{true, 2, false, true},
         {"payload.retireGhost(" + g + ")", "payload.noteCarriedBack()",
          "payload.noteDropAbandoned(" + g + ")"},
         "crossed drops of this gesture end as abandoned"},
        {"dropped",
         S{true, 2, true, true},
         {"payload.retireGhost(" + g + ")", "payload.noteDropAccepted(" + g + ")"},
         "crossed drops of this gesture end as accepted"},
        {"not hosting",
         S{true, 2, false, false},
         {"payload.retireGhost(" + g + ")", "payload.noteCarriedBack()"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DragOwnerRig rig;
        testsupport::TraceCapture trace;
        // For the first case the map stays without an entry, which is different from a session
        // that has no proxy.
        if (c.session)
            rig.payload->sessions[kG] = *c.session;
        rig.owner->perform({E::RetireGhost{kG, 2}});
        EXPECT_EQ(rig.payload->calls, c.calls);
        // The note on settled drops is traced under the payload's category and not under the
        // owner's.
        const auto lines = trace.messages("drag-payload");
        if (c.payloadTrace) {
            EXPECT_EQ(lines, std::vector<std::string>{c.payloadTrace});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(DragGestureOwnerRetire, ForgetDropsEverythingKeptForTheGestureButLeavesTheReducer) {
    DragOwnerRig rig;
    rig.installControlledHop(B);
    // Fills what the owner keeps per gesture: a boundary generation from the claim and two
    // deadlines for kG. The third deadline belongs to gesture 1-1 and must survive.
    rig.owner->perform({E::ClaimControl{B, kEntry, kG, 2}, E::ArmDeadline{kG, K::hopPrepare, 10},
                        E::ArmDeadline{kG, K::participantLiveness, 10},
                        E::ArmDeadline{DragSessionID{1, 1}, K::hopPrepare, 10}});
    // Removes the claim's calls, so the next comparison holds just what Forget does: the payload
    // host first, then the transport.
    rig.journal->clear();
    rig.owner->perform({E::Forget{kG}});
    EXPECT_EQ(rig.journal->lines(), (std::vector<std::string>{"payload.forget(" + kGText + ")",
                                                              "transport.forgetGesture(" + kGText + ")"}));
    EXPECT_FALSE(rig.owner->boundaryGenerations().contains(kG));
    EXPECT_EQ(rig.owner->armedDeadlines().size(), 1u) << "only the other gesture's timer is left";
    EXPECT_EQ(static_cast<DispatchDragDeadlineScheduler&>(*rig.scheduler).armedCount(), 1u);
    // Forget is an effect the reducer asks for, so the owner clears its own records and leaves the
    // node in the reducer's table alone.
    EXPECT_TRUE(rig.reducer().nodes().contains(kG));
}

TEST(DragGestureOwnerRetire, RetireAllForgetsInAscendingOrderThenEndsTheHostAndClosesTheGate) {
    DragOwnerRig rig;
    // The high ID is installed first, so the expected order cannot come from the order of
    // installing. 1-9 goes before 2-0 because the first number decides, although 9 is greater than
    // 0.
    const DragSessionID low{1, 9}, high{2, 0};
    rig.install(nodeFor(record(A, A, A, 0, {A}, high)));
    rig.install(nodeFor(record(A, A, A, 0, {A}, low)));
    // Opens the gate without a turn, so the closed state checked below must come from
    // retireAllGestures.
    rig.tapGate->setBits({true, true, true, true, true});
    rig.owner->retireAllGestures();
    EXPECT_EQ(rig.payload->calls, (std::vector<std::string>{"payload.forget(1-9)", "payload.forget(2-0)",
                                                            "payload.retireAll()"}));
    EXPECT_EQ(rig.tapGate->bits(), DragGestureTapState::closed());
    EXPECT_EQ(rig.reducer().nodes().size(), 2u) << "the reducer's table is left as it is";

    // Without any gesture there is nothing to forget, but the host must still be told to retire
    // and an open gate must still close.
    DragOwnerRig empty;
    empty.tapGate->setBits({true, false, false, false, false});
    empty.owner->retireAllGestures();
    EXPECT_EQ(empty.payload->calls, std::vector<std::string>{"payload.retireAll()"});
    EXPECT_EQ(empty.tapGate->bits(), DragGestureTapState::closed());
}

// --- feedback and questions -----------------------------------------------------------------------------

TEST(DragGestureOwnerFeedback, PayloadFailureNamesTheSourceWithTheMappedRefusal) {
    // The payload host's reasons are translated into the refusals the feedback shows. Two of them,
    // peerLost and controlLost, end up as the same refusal.
    const struct {
        DragCancelReason reason;
        DragHopRefusal refusal;
    } rows[] = {
        {DragCancelReason::user, DragHopRefusal::cancelled},
        {DragCancelReason::timeout, DragHopRefusal::timeout},
        {DragCancelReason::peerLost, DragHopRefusal::peerLost},
        {DragCancelReason::sourceCaptureFailed, DragHopRefusal::captureFailed},
        {DragCancelReason::proxyFailed, DragHopRefusal::launchFailed},
        {DragCancelReason::providerFailed, DragHopRefusal::transferFailed},
        {DragCancelReason::controlLost, DragHopRefusal::peerLost},
        {DragCancelReason::unsupported, DragHopRefusal::unsupportedPeer},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(caseName(row.reason));
        DragOwnerRig rig;
        rig.installControlledHop(B);
        rig.payload->onPayloadFailed(kG, 2, row.reason);
        rig.payload->onPayloadFailed(DragSessionID{4, 4}, 2, row.reason);  // not the reducer's: nothing
        // Two failures were reported, but the one for gesture 4-4 must present nothing. The check
        // also guards the index below.
        ASSERT_EQ(rig.feedback->presented.size(), 1u);
        EXPECT_EQ(rig.feedback->presented[0],
                  (DragGestureFeedback{DragGestureFeedback::HopRefused{B, row.refusal, kG}}));
        EXPECT_EQ(rig.feedback->names[0], "Mac mac-b");
    }
}

TEST(DragGestureOwnerFeedback, PayloadHostReportsBecomeInputsWithTheirReasonsDropped) {
    DragOwnerRig rig;
    testsupport::TraceCapture trace;
    const DragManifest m = drag_test::manifest();
    // The host's callbacks are called one after another with no queue run between them, so each
    // turn has to happen within its call, unlike messages from peers.
    rig.payload->onProbed(kG, m);
    rig.payload->onProbeFailed(kG, DragCancelReason::sourceCaptureFailed);
    rig.payload->onCaptured(kG, m);
    rig.payload->onCaptureFailed(kG, DragCancelReason::sourceCaptureFailed);
    rig.payload->onGhostReady(kG, 1);
    rig.payload->onGhostLaunchFailed(kG, 1, DragCancelReason::proxyFailed);
    rig.payload->onGhostEnded(kG, 1, DragOperation::copy, Point{1, 2});
    rig.payload->onDrainFinished(kG);
    // One turn for each callback, in the same order. The failure callbacks pass a reason, but
    // their labels carry none.
    EXPECT_EQ(turnInputs(trace),
              (std::vector<std::string>{"probed", "probeFailed", "captured", "captureFailed", "ghostReady",
                                        "ghostLaunchFailed", "ghostEnded", "drainFinished"}));
    // Once the owner is gone, the callbacks do nothing.
    auto payload = rig.payload;
    rig.owner.reset();
    trace.clear();
    payload->onDrainFinished(kG);
    EXPECT_TRUE(turnInputs(trace).empty());
}

TEST(DragGestureOwnerQueries, ControllerNameAndPendingHopDestination) {
    DragOwnerRig rig;
    // B drives a drag shown here with a hop to C pending; it is the one named.
    DragGestureNode shownHere = nodeFor(record(B, B, A, 1, {A, B}, DragSessionID{0, 30}));
    shownHere.pendingHop = pending(C, 2, std::nullopt);
    // Ended, and hosted elsewhere: both ignored, though listed first.
    DragGestureNode ended = shownHere;
    ended.record = record(B, B, A, 1, {A, B}, DragSessionID{0, 1});
    ended.terminal = drag_test::dropped(DragOperation::copy);
    ended.pendingHop->destination = MachineID("mac-x");
    // Also controlled by B and also with a hop pending, but hosted on C. Its destination D would
    // give it away in the same manner.
    DragGestureNode elsewhere = nodeFor(record(B, B, C, 1, {A, B, C}, DragSessionID{0, 2}));
    elsewhere.pendingHop = pending(drag_test::D, 2, std::nullopt);
    rig.install(ended);
    rig.install(elsewhere);
    // With just the two unsuitable nodes in place there must be no answer at all.
    EXPECT_EQ(rig.owner->pendingHopDestination(B), std::nullopt);
    rig.install(shownHere);
    EXPECT_EQ(rig.owner->pendingHopDestination(B), C);
    // C is where the hop is going and controls no gesture here, so asking about it finds nothing.
    EXPECT_EQ(rig.owner->pendingHopDestination(C), std::nullopt);

    EXPECT_EQ(rig.owner->remoteControllerName(DragSessionID{0, 30}), "Mac mac-b");
    // A gesture this Mac controls itself has no remote controller to name, although the reducer
    // knows it.
    rig.install(nodeFor(record(A, A, A, 0, {A}, DragSessionID{0, 40})));
    EXPECT_EQ(rig.owner->remoteControllerName(DragSessionID{0, 40}), std::nullopt) << "this Mac drives it";
    EXPECT_EQ(rig.owner->remoteControllerName(DragSessionID{0, 99}), std::nullopt) << "unknown";
}

// --- two owners ----------------------------------------------------------------------------------------

// Two owners whose transports are joined by the drag gesture bus; the bus's link time and the queues'
// virtual time move together.
struct TwoDragOwners {
    // Comes before the two rigs because both are built on it; one clock then drives the timers of
    // both Macs.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    DragOwnerRig a{A, nullptr, queues};
    DragOwnerRig b{B, nullptr, queues};
    drag_bus::DragGestureBus bus{{A, B}};

    // The carriers can be set only when both rigs exist, since each one leads to the other's
    // transport.
    TwoDragOwners() {
        join(a, b);
        join(b, a);
        a.transport->setPeers({B});
        b.transport->setPeers({A});
        // The payload doubles get the shared main queue for their answers. The crossing test never
        // reports a probe or a capture itself and relies on these.
        a.payload->answerOn = queues->mainQueue();
        b.payload->answerOn = queues->mainQueue();
    }
    // Connects one direction: what from sends to its peer goes over the bus and is delivered to
    // the other transport as coming from self. Both directions need a call of their own.
    void join(DragOwnerRig& from, DragOwnerRig& to) {
        const MachineID self = from.owner->reducer().localMachineID();
        const MachineID peer = to.owner->reducer().localMachineID();
        // The carrier keeps a pointer to this object for the bus, so it must not run after the
        // pair is gone.
        from.transport->setCarrier(
            [this, self, peer, target = to.transport](const M& message, const MachineID& dest) {
                // The bus knows two Macs only, so a message for another destination is not passed
                // to it.
                if (dest != peer)
                    return false;
                return bus.relay(self, dest, message,
                                 [target, self](const M& m) { target->deliverGesture(self, m); });
            });
    }
    // Lets both Macs and the link run for a while (100 ms in steps of 1 ms).
    void settle() {
        for (int i = 0; i < 100; ++i) {
            // The bus goes first in each step, so a message that arrives in this millisecond is
            // handled by the queues in the same one, and a reply travels in a later step.
            bus.runFor(1'000'000);
            queues->advance(1'000'000);
        }
    }
};

TEST(DragGestureOwnerTwoMacs, DragCrossesFromAToBAndDropsThere) {
    TwoDragOwners macs;
    auto& a = macs.a;
    auto& b = macs.b;
    testsupport::TraceCapture trace;

    // A's pointer drags a file across the seam toward B.
    a.owner->offerSeam({41, A, B, Point{5, 6}, 3});
    macs.settle();
    ASSERT_EQ(a.reducer().nodes().size(), 1u);
    // The ID is made by A's owner during the seam turn, so the test has to read it from the table.
    const DragSessionID g = a.reducer().nodes().begin()->first;
    const std::string gText = dragIDText(g);
    // A reference into the reducer's table, so it is good just as long as the node is there. It is
    // not used after the mouse-up, since the gesture is removed later on.
    const DragGestureNode& onA = a.reducer().nodes().at(g);
    EXPECT_FALSE(onA.pendingHop) << "the hop is committed";
    EXPECT_EQ(onA.record.host, B);
    // The gesture starts at generation 0 and the committed hop makes it 1, the number that the
    // later calls for control, ghost and mouse-up carry.
    EXPECT_EQ(onA.record.generation, 1u);
    EXPECT_EQ(b.reducer().nodes().at(g).record, onA.record) << "B learned the committed record";
    const auto aCalls = a.journal->lines();
    EXPECT_TRUE(contains(aCalls, "seams.commitSeam(41)"));
    // fresh marks a claim with no release before it; a claim after a release in the same list is
    // recorded as afterRelease.
    EXPECT_TRUE(contains(aCalls, "input.commitControl(mac-b,(5,6)," + gText + ",1,fresh)"));
    EXPECT_TRUE(contains(b.payload->calls, "payload.launchGhost(" + gText + ",1,(5,6),mac-a,mac-a)"));
    EXPECT_TRUE(a.tapGate->bits().controlsGesture);
    EXPECT_TRUE(b.tapGate->bits().holdsGhost);

    // The button comes up on A and reaches B, where the ghost drag drops.
    a.owner->submit(I::PhysicalMouseUp{}, false);
    macs.settle();
    EXPECT_EQ(a.authority->calls.back(), "input.routeMouseUp(" + gText + ",1)");
    // The ghost is a double and does not end by itself, so the test reports the drop on B with the
    // generation that was launched there.
    b.payload->onGhostEnded(g, 1, DragOperation::copy, Point{7, 8});
    macs.settle();

    // Both sides have to finish, the source on A and the host on B, before the gesture may leave
    // the two tables.
    EXPECT_TRUE(contains(a.payload->calls, "payload.finishSource(" + gText + ")"));
    EXPECT_TRUE(contains(b.payload->calls, "payload.finishHost(" + gText + ")"));
    EXPECT_TRUE(a.reducer().nodes().empty()) << "drained and forgotten";
    EXPECT_TRUE(b.reducer().nodes().empty());
    EXPECT_TRUE(a.owner->armedDeadlines().empty());
    EXPECT_TRUE(b.owner->armedDeadlines().empty());
    EXPECT_EQ(a.tapGate->bits(), DragGestureTapState::closed());
    EXPECT_EQ(b.tapGate->bits(), DragGestureTapState::closed());
    const auto ended = [](const RecordingFeedbackPresenter& f) {
        return std::count_if(f.presented.begin(), f.presented.end(), [](const DragGestureFeedback& x) {
            const auto* e = std::get_if<DragGestureFeedback::Ended>(&x.value);
            // Matches the operation and the point (7,8), so an ending with another outcome is not
            // counted.
            return e && e->outcome == drag_test::dropped(DragOperation::copy, Point{7, 8});
        });
    };
    EXPECT_EQ(ended(*a.feedback) + ended(*b.feedback), 2) << "both Macs saw the drop";
    // The queues are shared, so this one check covers timers left by either Mac.
    EXPECT_EQ(macs.queues->nextDeadlineNanos(), std::nullopt) << "no timer left armed";
}

}  // namespace
