#include <gtest/gtest.h>

#include "FerrovelCore/tests/DragGestureTestSupport.h"

using namespace drag_test;

namespace {

// --- state, queries and the tap state ---------------------------------------------------------------

TEST(DragGestureReducerState, FreshReducerIsClosedAndIgnoresLocalEvents) {
    DragGestureReducer r(A);
    EXPECT_EQ(r.tapState(), DragGestureTapState::closed());
    EXPECT_FALSE(r.tapState().escapeAborts());
    EXPECT_FALSE(r.hostedGestureID());
    EXPECT_FALSE(r.hasPendingHop());
    EXPECT_FALSE(r.controlsLiveGesture());
    EXPECT_FALSE(r.busySeamAnnouncedTo());

    const std::vector<I> inputs = {
        I::Probed{kG, manifest()},
        I::ProbeFailed{kG},
        I::Captured{kG, manifest()},
        I::CaptureFailed{kG},
        I::GhostReady{kG, 1},
        I::GhostLaunchFailed{kG, 1},
        I::GhostEnded{kG, 1, DragOperation::copy, Point{1, 2}},
        I::DrainFinished{kG},
        I::ControlLost{B},
        I::LinkLost{B},
        I::PeerDeparting{B},
        I::Deadline{kG, K::hopPrepare},
        I::Deadline{kG, K::keepaliveTick},
        I::Deadline{kG, K::participantLiveness},
        I::HopCommitted{kG, kHop},
        I::HopCommitRefused{kG, kHop, DragHopRefusal::pointerDidNotCross},
        I::ClaimRefused{kG},
        I::SendFailed{kG, B},
        I::PhysicalMouseUp{},
        I::Escape{},
    };
    for (const I& input : inputs) {
        SCOPED_TRACE(input.traceLabel());
        EXPECT_EQ(r.handle(input), Effects{});
        EXPECT_EQ(r, DragGestureReducer(A));
    }
}

TEST(DragGestureReducerState, FactsDefaultNegotiatedToLinked) {
    const DragGestureFacts facts({B, C}, {B});
    EXPECT_EQ(facts.negotiatedPeers, (std::set<MachineID>{B, C}));
    EXPECT_EQ(DragGestureFacts({B, C}, {B}, std::set<MachineID>{}).negotiatedPeers, std::set<MachineID>{});
    EXPECT_EQ(DragGestureFacts::none(), DragGestureFacts({}, {}));
}

TEST(DragGestureReducerState, DrainingNodeCountsForNoQuery) {
    // This Mac controls and shows the drag (generation 2), but the gesture has ended.
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(A, B, A, 2, {A, B, C}));
    node.terminal = dropped(DragOperation::copy);
    node.draining = true;
    Access::install(r, node);
    EXPECT_EQ(r.tapState(), DragGestureTapState::closed());
    EXPECT_FALSE(r.controlsLiveGesture());
    EXPECT_FALSE(r.hostedGestureID());
    EXPECT_FALSE(r.hasPendingHop());
}

TEST(DragGestureReducerState, TapStateAndQueriesByRole) {
    struct Row {
        const char* name;
        DragGestureNode node;
        DragGestureTapState tap;
        bool hosts;
        bool controls;
    };
    DragGestureNode controlsOnly = nodeFor(record(A, B, C, 1, {A, B, C}));
    DragGestureNode controlsWithHop = controlsOnly;
    controlsWithHop.pendingHop = pending(D, 2);
    controlsWithHop.primaryButtonReleased = true;
    DragGestureNode showsGhost = nodeFor(record(B, C, A, 1, {A, B, C}));
    DragGestureNode plainLocalDrag = nodeFor(record(B, A, A, 0, {A, B}));
    DragGestureNode destinationNotLaunched = nodeFor(record(B, C, C, 0, {B, C}));
    destinationNotLaunched.pendingHop = pending(A, 1, std::nullopt);
    DragGestureNode destinationLaunched = destinationNotLaunched;
    destinationLaunched.pendingHop->launched = true;

    const std::vector<Row> rows = {
        {"controls a drag shown elsewhere", controlsOnly, {true, false, false, true, true}, false, true},
        {"controls with a hop, button up", controlsWithHop, {true, true, false, true, false}, false, true},
        {"shows a ghost for another controller", showsGhost, {true, false, true, false, false}, true, false},
        {"plain local drag at generation 0",
         plainLocalDrag,
         {true, false, false, false, false},
         false,
         false},
        {"destination before launch",
         destinationNotLaunched,
         {true, false, false, false, false},
         false,
         false},
        {"destination once launched", destinationLaunched, {true, false, true, false, false}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DragGestureReducer r(A);
        Access::install(r, row.node);
        EXPECT_EQ(r.tapState(), row.tap);
        EXPECT_EQ(r.hostedGestureID().has_value(), row.hosts);
        EXPECT_EQ(r.controlsLiveGesture(), row.controls);
        EXPECT_EQ(r.hasPendingHop(), row.node.pendingHop.has_value());
    }
    EXPECT_TRUE(DragGestureTapState({true, false, false, true, true}).escapeAborts());
    EXPECT_TRUE(DragGestureTapState({true, false, true, false, false}).escapeAborts());
    EXPECT_FALSE(DragGestureTapState({true, true, false, false, true}).escapeAborts());
}

TEST(DragGestureReducerState, HostedGestureIsTheSmallestID) {
    DragGestureReducer r(A);
    Access::install(r, nodeFor(record(B, C, A, 1, {A, B, C}, DragSessionID{2, 0})));
    Access::install(r, nodeFor(record(B, C, A, 3, {A, B, C}, DragSessionID{1, 9})));
    EXPECT_EQ(r.hostedGestureID(), (DragSessionID{1, 9}));
}

TEST(DragGestureReducerState, VocabularyLabelsAndKinds) {
    EXPECT_EQ(E(E::RouteMouseUp{kG, B}).kind(), E::Kind::routeMouseUp);
    EXPECT_EQ(E(E::TapGate{}).kind(), E::Kind::tapGate);
    EXPECT_EQ(send(M::HopReady{kHop}, B).traceLabel(), "send(hopReady)");
    EXPECT_EQ(arm(K::participantLiveness).traceLabel(), "armDeadline(participantLiveness)");
    EXPECT_EQ(I(I::Escape{}).kind(), I::Kind::escape);
    EXPECT_EQ(I(I::Message{M::Keepalive{kG}, B, {}}).traceLabel(), "message(keepalive)");
    EXPECT_EQ(F(F::SeamWaitEnded{}).traceLabel(), "seamWaitEnded");
    EXPECT_EQ(deadlineNanos(K::hopCapture), 92'250'000'000ull);
    EXPECT_EQ(caseName(allDragGestureDeadlines.back()), "participantLiveness");
}

// --- hop progress on the controller -----------------------------------------------------------------

// A controls; B is source and host at generation 0; the hop goes to C.
DragGestureReducer atOrigin(bool withManifest = false) {
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(A, B, B, 0, {A, B}));
    node.pendingHop = pending(C, 1);
    if (withManifest)
        node.manifest = manifest();
    node.keepaliveArmed = true;
    Access::install(r, node);
    return r;
}

// A controls; B is the source, C hosts at generation 1; the hop goes to the given Mac.
DragGestureReducer pastOrigin(const MachineID& destination) {
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(A, B, C, 1, {A, B, C}));
    node.pendingHop = pending(destination, 2);
    node.manifest = manifest();
    node.keepaliveArmed = true;
    Access::install(r, node);
    return r;
}

TEST(DragGestureReducerSteps, OriginHostLaunchesOnlyWithAManifest) {
    DragGestureReducer r = atOrigin();
    EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, B, std::nullopt), Effects{});
    const auto& hop = *r.nodes().at(kG).pendingHop;
    EXPECT_TRUE(hop.sourceAcked && hop.hostAcked);
    EXPECT_FALSE(hop.launched);

    const DragGestureRecord before = r.nodes().at(kG).record;
    EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, B, manifest()),
              (Effects{cancel(K::hopPrepare), arm(K::hopLaunch),
                       send(M::LaunchHop{kHop, before, manifest(), kEntry}, C)}));
    EXPECT_EQ(r.nodes().at(kG).manifest, manifest());
    // Another hop's acknowledgement, or a later one, changes nothing.
    EXPECT_EQ(Access::acceptHopPrepared(r, kG, DragHopID{9, 9}, B, manifest()), Effects{});
    EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, B, manifest()), Effects{});
}

TEST(DragGestureReducerSteps, SourceAndHostAcknowledgeInEitherOrder) {
    for (const bool sourceFirst : {true, false}) {
        SCOPED_TRACE(sourceFirst ? "source first" : "host first");
        DragGestureReducer r = pastOrigin(D);
        const MachineID first = sourceFirst ? B : C;
        const MachineID second = sourceFirst ? C : B;
        // A later host's manifest does not count; the node keeps its own.
        DragManifest other = manifest(B, 5);
        EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, first, other), Effects{});
        EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, A, std::nullopt), Effects{});
        const DragGestureRecord before = r.nodes().at(kG).record;
        EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, second, other),
                  (Effects{cancel(K::hopPrepare), arm(K::hopLaunch),
                           send(M::LaunchHop{kHop, before, manifest(), kEntry}, D)}));
        EXPECT_EQ(r.nodes().at(kG).manifest, manifest());
    }
}

TEST(DragGestureReducerSteps, ControllerThatIsSourceAndHostRunsTheWholeHop) {
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(A, A, A, 0, {A}));
    node.pendingHop = pending(B, 1);
    Access::install(r, node);
    const DragManifest probed = manifest(A);
    const DragGestureRecord before = r.nodes().at(kG).record;
    EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, A, probed),
              (Effects{cancel(K::hopPrepare), arm(K::hopLaunch),
                       send(M::LaunchHop{kHop, before, probed, kEntry}, B)}));
    EXPECT_EQ(Access::acceptHopReady(r, kG, kHop),
              (Effects{cancel(K::hopLaunch), arm(K::hopCapture), E::Capture{kG, 1}}));
    EXPECT_EQ(Access::acceptHopReady(r, kG, kHop), Effects{}) << "hopReady twice";

    DragManifest final = manifest(A, 1);
    final.items[0].suggestedName = "final.png";
    EXPECT_EQ(Access::acceptHopCaptured(r, kG, kHop, final),
              (Effects{cancel(K::hopCapture), E::CommitHop{kG, kToken}}));
    EXPECT_TRUE(r.nodes().at(kG).pendingHop->awaitingCommit);
    EXPECT_FALSE(r.nodes().at(kG).pendingHop->engineToken);
    EXPECT_EQ(Access::requestCommit(r, kG), Effects{}) << "the engine is asked once";

    const DragGestureRecord after = before.hopped(B);
    EXPECT_EQ(Access::completeCommittedHop(r, kG),
              cat({{E::ClaimControl{B, kEntry, kG, 1}, send(M::CommitHop{kHop, after, final}, B),
                    E::BeginServing{kG, final}},
                   cancelHopDeadlines(),
                   {arm(K::keepaliveTick)}}));
    const DragGestureNode& done = r.nodes().at(kG);
    EXPECT_EQ(done.record, after);
    EXPECT_FALSE(done.pendingHop);
    EXPECT_TRUE(done.keepaliveArmed);
}

TEST(DragGestureReducerSteps, HopBackToTheControllerReleasesControlHome) {
    DragGestureReducer r = pastOrigin(A);
    EXPECT_EQ(Access::acceptHopPrepared(r, kG, kHop, B, std::nullopt), Effects{});
    EXPECT_EQ(
        Access::acceptHopPrepared(r, kG, kHop, C, std::nullopt),
        (Effects{cancel(K::hopPrepare), arm(K::hopLaunch), E::LaunchGhost{kG, 2, manifest(), kEntry, B, C}}));
    // Past generation 0 nothing is captured: readiness goes straight to the commit.
    EXPECT_EQ(Access::acceptHopReady(r, kG, kHop), (Effects{cancel(K::hopLaunch), E::CommitHop{kG, kToken}}));
    const DragGestureRecord after = r.nodes().at(kG).record.hopped(A);
    EXPECT_EQ(Access::completeCommittedHop(r, kG),
              cat({{E::ReleaseControl{C, kG, kEntry}, send(M::CommitHop{kHop, after, std::nullopt}, B),
                    send(M::CommitHop{kHop, after, std::nullopt}, C), feedback(F::Arrived{C, kG})},
                   cancelHopDeadlines()}));
}

TEST(DragGestureReducerSteps, CommitWithoutTokenCompletesAtOnce) {
    DragGestureReducer r = pastOrigin(D);
    auto& hop = *Access::node(r, kG).pendingHop;
    hop.engineToken.reset();
    hop.launched = hop.ready = true;
    const DragGestureRecord after = r.nodes().at(kG).record.hopped(D);
    EXPECT_EQ(Access::requestCommit(r, kG),
              cat({{E::ReleaseControl{C, kG, std::nullopt}, E::ClaimControl{D, kEntry, kG, 2}},
                   {send(M::CommitHop{kHop, after, std::nullopt}, B),
                    send(M::CommitHop{kHop, after, std::nullopt}, C),
                    send(M::CommitHop{kHop, after, std::nullopt}, D)},
                   cancelHopDeadlines()}));
}

TEST(DragGestureReducerSteps, HopOutcomeOnParticipants) {
    struct Row {
        const char* name;
        MachineID local;
        DragGestureRecord after;
        MachineID oldHost;
        uint64_t oldGeneration;
        bool withManifest;
        Effects expected;
    };
    const std::vector<Row> rows = {
        {"old ghost host retires and passes on",
         A,
         record(B, C, D, 2, {A, B, C, D}),
         A,
         1,
         true,
         {E::RetireGhost{kG, 1}, feedback(F::PassedOn{D, kG})}},
        {"generation-0 source neither retires nor serves a later hop",
         A,
         record(B, A, D, 2, {A, B, D}),
         A,
         0,
         true,
         {}},
        {"source begins serving at generation 1",
         A,
         record(B, A, C, 1, {A, B, C}),
         A,
         0,
         true,
         {E::BeginServing{kG, manifest()}}},
        {"source without a manifest does not serve", A, record(B, A, C, 1, {A, B, C}), A, 0, false, {}},
        {"new host shows the arrival",
         A,
         record(B, C, A, 2, {A, B, C}),
         C,
         1,
         true,
         {feedback(F::Arrived{C, kG})}},
        {"source showing its drag come back",
         A,
         record(B, A, A, 2, {A, B, C}),
         C,
         1,
         true,
         {feedback(F::Arrived{C, kG})}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DragGestureReducer r(row.local);
        DragGestureNode node = nodeFor(row.after);
        if (row.withManifest)
            node.manifest = manifest();
        Access::install(r, node);
        EXPECT_EQ(Access::hopOutcomeEffects(r, kG, row.oldHost, row.oldGeneration), row.expected);
    }
}

TEST(DragGestureReducerSteps, HoppedFailingAtCommitAbortsWithParticipantsFull) {
    std::vector<MachineID> sixteen = {A, B, C};
    for (int i = 0; i < 13; ++i)
        sixteen.push_back(MachineID("mac-x" + std::to_string(i)));
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(A, B, C, 1, sixteen));
    node.pendingHop = pending(D, 2);
    node.pendingHop->launched = true;
    node.manifest = manifest();
    Access::install(r, node);
    const DragGestureRecord rec = node.record;
    Effects expected = cat({{cancel(K::hopLaunch), E::RollbackHop{kToken}},
                            cancelHopDeadlines(),
                            {send(M::AbortHop{kHop, DragHopRefusal::participantsFull}, D)}});
    for (const MachineID& p : rec.participants) {
        if (p != A)
            expected.push_back(send(M::AbortHop{kHop, DragHopRefusal::participantsFull}, p));
    }
    EXPECT_EQ(Access::acceptHopReady(r, kG, kHop), expected);
    EXPECT_EQ(r.nodes().at(kG).record, rec) << "the gesture goes on at its current host";
    EXPECT_FALSE(r.nodes().at(kG).pendingHop);
}

// --- abandoning a hop -------------------------------------------------------------------------------

TEST(DragGestureReducerSteps, AbortTellsTheDestinationOnlyOnceLaunched) {
    for (const bool launched : {false, true}) {
        SCOPED_TRACE(launched ? "launched" : "not launched");
        DragGestureReducer r = atOrigin(true);
        Access::node(r, kG).pendingHop->launched = launched;
        Effects expected = cat({{E::RollbackHop{kToken}}, cancelHopDeadlines()});
        if (launched)
            expected.push_back(send(M::AbortHop{kHop, DragHopRefusal::timeout}, C));
        expected.push_back(send(M::AbortHop{kHop, DragHopRefusal::timeout}, B));
        EXPECT_EQ(Access::abortPendingHop(r, kG, DragHopRefusal::timeout, std::nullopt), expected);
        ASSERT_TRUE(r.nodes().contains(kG));
        EXPECT_FALSE(r.nodes().at(kG).pendingHop);
    }
}

TEST(DragGestureReducerSteps, AbortSparesTheMacWhoseRefusalCausedIt) {
    // A controls and hosts (generation 1); source B; the launched hop to C is refused by C.
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(A, B, A, 1, {A, B, D}));
    node.pendingHop = pending(C, 2);
    node.pendingHop->launched = true;
    Access::install(r, node);
    EXPECT_EQ(Access::abortPendingHop(r, kG, DragHopRefusal::busy, C),
              cat({{E::RollbackHop{kToken}},
                   cancelHopDeadlines(),
                   {send(M::AbortHop{kHop, DragHopRefusal::busy}, B),
                    send(M::AbortHop{kHop, DragHopRefusal::busy}, D),
                    feedback(F::HopRefused{C, DragHopRefusal::busy, kG})}}));
}

TEST(DragGestureReducerSteps, AbortOfALaunchedHopHomeRetiresTheGhostHere) {
    DragGestureReducer r = pastOrigin(A);
    Access::node(r, kG).pendingHop->launched = true;
    EXPECT_EQ(Access::abortPendingHop(r, kG, DragHopRefusal::timeout, std::nullopt),
              cat({{E::RollbackHop{kToken}},
                   cancelHopDeadlines(),
                   {E::RetireGhost{kG, 2}, send(M::AbortHop{kHop, DragHopRefusal::timeout}, B),
                    send(M::AbortHop{kHop, DragHopRefusal::timeout}, C)}}));
}

TEST(DragGestureReducerSteps, FreshGestureIsForgottenAndFinishSendsNoTerminal) {
    DragGestureReducer r = atOrigin(true);
    Access::node(r, kG).pendingHop->freshGesture = true;
    const Effects abort = cat({{E::RollbackHop{kToken}},
                               cancelHopDeadlines(),
                               {send(M::AbortHop{kHop, DragHopRefusal::cancelled}, B), E::Forget{kG}}});
    DragGestureReducer copy = r;
    EXPECT_EQ(Access::finishGesture(r, kG, cancelled(DragCancelReason::user), std::nullopt), abort);
    EXPECT_TRUE(r.nodes().empty());
    EXPECT_EQ(Access::abortPendingHop(copy, kG, DragHopRefusal::cancelled, std::nullopt), abort);
}

TEST(DragGestureReducerSteps, FailureAtANonControllingHostIsReportedAndUndone) {
    // B controls; A is source and host at generation 0; the hop goes to C.
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(B, A, A, 0, {A, B}));
    node.pendingHop = pending(C, 1, std::nullopt);
    Access::install(r, node);
    EXPECT_EQ(Access::failHopAtHost(r, kG, DragHopRefusal::captureFailed),
              (Effects{send(M::HopRefused{kHop, DragHopRefusal::captureFailed}, B),
                       feedback(F::HopRefused{C, DragHopRefusal::captureFailed, kG})}));
    EXPECT_FALSE(r.nodes().at(kG).pendingHop);
    EXPECT_EQ(Access::failHopAtHost(r, kG, DragHopRefusal::captureFailed), Effects{}) << "no hop any more";
}

TEST(DragGestureReducerSteps, AcceptAbortHopOnParticipants) {
    struct Row {
        const char* name;
        DragGestureNode node;
        std::optional<DragHopRefusal> reason;
        Effects expected;
        bool kept;
    };
    DragGestureNode hostNode = nodeFor(record(B, C, A, 1, {A, B, C}));
    hostNode.pendingHop = pending(D, 2, std::nullopt);
    DragGestureNode destNode = nodeFor(record(B, C, C, 0, {B, C}));
    destNode.pendingHop = pending(A, 1, std::nullopt);
    destNode.pendingHop->launched = true;
    destNode.pendingHop->freshGesture = true;
    DragGestureNode plannedRelease = hostNode;
    plannedRelease.plannedReleasePending = true;
    const DragGestureOutcome lost = cancelled(DragCancelReason::controlLost);
    const std::vector<Row> rows = {
        {"host shows the refusal",
         hostNode,
         DragHopRefusal::timeout,
         {feedback(F::HopRefused{D, DragHopRefusal::timeout, kG})},
         true},
        {"host without reason stays quiet", hostNode, std::nullopt, {}, true},
        {"fresh destination retires its ghost and forgets",
         destNode,
         DragHopRefusal::timeout,
         {E::RetireGhost{kG, 1}, E::Forget{kG}},
         false},
        {"host that lost its controller ends now", plannedRelease, DragHopRefusal::timeout,
         cat({{feedback(F::HopRefused{D, DragHopRefusal::timeout, kG})},
              cancelAllDeadlines(),
              {E::FinishHost{kG, 1, lost}, feedback(F::Ended{kG, lost, true, false})}}),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DragGestureReducer r(A);
        Access::install(r, row.node);
        EXPECT_EQ(Access::acceptAbortHop(r, kG, DragHopID{1, 1}, row.reason), Effects{}) << "another hop";
        EXPECT_EQ(Access::acceptAbortHop(r, kG, kHop, row.reason), row.expected);
        EXPECT_EQ(r.nodes().contains(kG), row.kept);
    }
}

// --- ending a gesture -------------------------------------------------------------------------------

TEST(DragGestureReducerSteps, FinishGestureOnTheController) {
    // A controls; B source; C hosts at generation 1; a hop to D is pending and launched.
    DragGestureReducer r = pastOrigin(D);
    Access::node(r, kG).pendingHop->launched = true;
    const DragGestureOutcome outcome = dropped(DragOperation::copy, Point{3, 4});
    const DragGestureRecord rec = r.nodes().at(kG).record;
    EXPECT_EQ(
        Access::finishGesture(r, kG, outcome, std::nullopt),
        cat({{E::RollbackHop{kToken}},
             cancelHopDeadlines(),
             {send(M::AbortHop{kHop, DragHopRefusal::cancelled}, D),
              send(M::AbortHop{kHop, DragHopRefusal::cancelled}, B),
              send(M::AbortHop{kHop, DragHopRefusal::cancelled}, C), send(M::Terminal{rec, outcome}, B),
              send(M::Terminal{rec, outcome}, C), cancel(K::keepaliveTick), E::RetireControlAsOrdinary{kG}},
             cancelAllDeadlines(),
             {feedback(F::Ended{kG, outcome, false, false}), E::Forget{kG}}}));
    EXPECT_TRUE(r.nodes().empty());
}

TEST(DragGestureReducerSteps, ApplyTerminalByRole) {
    struct Row {
        const char* name;
        DragGestureRecord rec;
        Effects middle;
        bool wasHost;
        bool wasSource;
    };
    const DragGestureOutcome o = dropped(DragOperation::none);
    const std::vector<Row> rows = {
        {"bystander", record(B, C, D, 1, {A, B, C, D}), {}, false, false},
        {"generation-0 source", record(B, A, A, 0, {A, B}), {E::FinishSource{kG, o}}, false, true},
        {"ghost host", record(B, C, A, 2, {A, B, C}), {E::FinishHost{kG, 2, o}}, true, false},
        {"source showing its drag come back",
         record(B, A, A, 2, {A, B, C}),
         {E::FinishHost{kG, 2, o}, E::FinishSource{kG, o}},
         true,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DragGestureReducer r(A);
        Access::install(r, nodeFor(row.rec));
        const bool drains = row.wasHost || row.wasSource;
        Effects expected =
            cat({cancelAllDeadlines(), row.middle, {feedback(F::Ended{kG, o, row.wasHost, row.wasSource})}});
        if (!drains)
            expected.push_back(E::Forget{kG});
        EXPECT_EQ(Access::applyTerminal(r, kG, o), expected);
        ASSERT_EQ(r.nodes().contains(kG), drains);
        if (drains) {
            EXPECT_TRUE(r.nodes().at(kG).draining);
            EXPECT_EQ(r.nodes().at(kG).terminal, o);
        }
    }
}

TEST(DragGestureReducerSteps, ApplyTerminalRetiresALaunchedGhostFirst) {
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(B, C, C, 0, {A, B, C}));
    node.pendingHop = pending(A, 1, std::nullopt);
    node.pendingHop->launched = true;
    Access::install(r, node);
    const DragGestureOutcome o = cancelled(DragCancelReason::user);
    EXPECT_EQ(Access::endAsParticipant(r, kG, o),
              cat({{E::RetireGhost{kG, 1}},
                   cancelAllDeadlines(),
                   {feedback(F::Ended{kG, o, false, false}), E::Forget{kG}}}));
}

TEST(DragGestureReducerSteps, EndAsParticipantNeedsALiveGestureAnotherMacControls) {
    DragGestureReducer r(A);
    Access::install(r, nodeFor(record(A, B, B, 0, {A, B})));
    EXPECT_EQ(Access::endAsParticipant(r, kG, cancelled(DragCancelReason::timeout)), Effects{});
    DragGestureReducer ended(A);
    DragGestureNode node = nodeFor(record(B, A, A, 0, {A, B}));
    node.terminal = cancelled(DragCancelReason::user);
    node.draining = true;
    Access::install(ended, node);
    EXPECT_EQ(Access::endAsParticipant(ended, kG, cancelled(DragCancelReason::timeout)), Effects{});
}

TEST(DragGestureReducerSteps, ControlLossDuringAHostsHopWaitsForTheHop) {
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(B, C, A, 1, {A, B, C}));
    node.pendingHop = pending(D, 2, std::nullopt);
    Access::install(r, node);
    EXPECT_EQ(Access::handlePeerLoss(r, B, DragCancelReason::controlLost, true), Effects{});
    EXPECT_TRUE(r.nodes().at(kG).plannedReleasePending);
    EXPECT_TRUE(r.nodes().at(kG).isLive());
}

TEST(DragGestureReducerSteps, PeerLossByRole) {
    struct Row {
        const char* name;
        DragGestureNode node;
        MachineID peer;
        DragCancelReason reason;
        bool control;
        Effects expected;
    };
    // Controller A, source B, host C (generation 1), hop to D pending but not launched.
    DragGestureNode controlling = nodeFor(record(A, B, C, 1, {A, B, C}));
    controlling.pendingHop = pending(D, 2);
    const DragGestureRecord rec = controlling.record;
    const DragGestureOutcome lostHost = cancelled(DragCancelReason::peerLost);
    // Participant A hosting for controller B, source C.
    DragGestureNode hosting = nodeFor(record(B, C, A, 1, {A, B, C}));
    const DragGestureOutcome lostCtl = cancelled(DragCancelReason::controlLost);
    const std::vector<Row> rows = {
        {"controller loses the host's link", controlling, C, DragCancelReason::peerLost, false,
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {send(M::AbortHop{kHop, DragHopRefusal::cancelled}, B), send(M::Terminal{rec, lostHost}, B),
               cancel(K::keepaliveTick), E::RetireControlAsOrdinary{kG}},
              cancelAllDeadlines(),
              {feedback(F::Ended{kG, lostHost, false, false}), E::Forget{kG}}})},
        {"controller loses the destination's link", controlling, D, DragCancelReason::peerLost, false,
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {send(M::AbortHop{kHop, DragHopRefusal::peerLost}, B),
               send(M::AbortHop{kHop, DragHopRefusal::peerLost}, C)}})},
        {"controller loses control of the destination", controlling, D, DragCancelReason::controlLost, true,
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {send(M::AbortHop{kHop, DragHopRefusal::peerLost}, B),
               send(M::AbortHop{kHop, DragHopRefusal::peerLost}, C)}})},
        {"controller loses an uninvolved peer",
         controlling,
         MachineID("mac-z"),
         DragCancelReason::peerLost,
         false,
         {}},
        {"host loses its controller", hosting, B, DragCancelReason::controlLost, true,
         cat({cancelAllDeadlines(),
              {E::FinishHost{kG, 1, lostCtl}, feedback(F::Ended{kG, lostCtl, true, false})}})},
        {"host loses the source",
         hosting,
         C,
         DragCancelReason::peerLost,
         false,
         {send(M::CancelRequest{kG, DragCancelReason::peerLost}, B)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DragGestureReducer r(A);
        Access::install(r, row.node);
        EXPECT_EQ(Access::handlePeerLoss(r, row.peer, row.reason, row.control), row.expected);
    }
}

}  // namespace
