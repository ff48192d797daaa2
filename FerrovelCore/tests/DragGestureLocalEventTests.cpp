/*
 * Feeds one-machine events (probe and capture results, ghost results, engine answers, send
 * failures, lost links, deadlines, mouse-up, Escape) to a DragGestureReducer running as A and
 * checks what comes back. Nodes are installed directly in the state a case needs, then handle()
 * returns the effects and updates the nodes. Table cases compare the effect list for a single
 * input; tests that need several inputs, or must look at node state, keep a reducer of their own.
 * Much of the outcome depends on A's role: a controller acts on the hop or gesture itself, while a
 * participant mostly reports to the controller.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FerrovelCore/tests/DragGestureTestSupport.h"

using namespace drag_test;

namespace {

// One row of a table test: A's starting nodes, one input and the exact effects. An empty expected
// list is a real assertion, that the input must be ignored without any effect.
struct LocalEventCase {
    const char* name;
    MachineID local;
    std::vector<DragGestureNode> nodes;
    I input;
    Effects expected;
};

// Builds a new reducer for each row, so no state leaks between rows and they can be reordered
// freely. The comparison covers order as well as content, so a reordered effect fails. Node state
// after the input is not looked at here; a case that depends on it needs its own test.
void runLocalEvents(const std::vector<LocalEventCase>& cases) {
    for (const LocalEventCase& c : cases) {
        // Rows share one EXPECT_EQ line, so without the trace a failure would not tell which row
        // broke.
        SCOPED_TRACE(c.name);
        DragGestureReducer r(c.local);
        for (const DragGestureNode& node : c.nodes)
            Access::install(r, node);
        EXPECT_EQ(r.handle(c.input), c.expected);
    }
}

// A controls; A is source and host at generation 0; a hop to B is pending.
DragGestureNode ownDragWithHop() {
    DragGestureNode node = nodeFor(record(A, A, A, 0, {A}));
    // Generation 1 is the record's 0 plus one. Leaving out the third argument gives the hop the
    // engine token that aborts of this node are expected to return as RollbackHop{kToken}.
    node.pendingHop = pending(B, 1);
    node.keepaliveArmed = true;
    return node;
}

// B controls; A hosts at generation 1; C is the source.
DragGestureNode ghostForB() {
    // The argument order is controller, source, host, generation, participants. A shows the drag
    // but does not control it, so most results here become messages to B.
    DragGestureNode node = nodeFor(record(B, C, A, 1, {A, B, C}));
    node.manifest = manifest(C);
    return node;
}

// The same engine result is handled by role: with A as controller it moves the hop forward or
// aborts it, with A as a mere host it is passed on to B.
TEST(DragGestureLocalEvents, HostDragResults) {
    DragGestureNode remoteOrigin = nodeFor(record(B, A, A, 0, {A, B}));
    // No engine token: the hop belongs to controller B, so a failure on A is expected to send
    // HopRefused and give feedback, with no RollbackHop.
    remoteOrigin.pendingHop = pending(C, 1, std::nullopt);
    DragGestureNode ready = ownDragWithHop();
    // With every earlier step of the hop marked done, the capture is the last thing outstanding,
    // so Captured leads straight to CommitHop.
    ready.pendingHop->sourceAcked = ready.pendingHop->hostAcked = ready.pendingHop->launched = true;
    ready.pendingHop->ready = true;
    ready.manifest = manifest(A);
    DragManifest final = manifest(A);
    // A changed name makes this manifest differ from the one made by manifest(A), so the
    // HopCaptured row proves that the captured manifest is the one sent.
    final.items[0].suggestedName = "final.png";
    // In the first row A is both source and host, so its own probe is the only answer needed: the
    // prepare deadline gives way to the launch deadline and LaunchHop goes to B with the record
    // still at generation 0. In the last row B gets no AbortHop, because nothing was launched
    // there and A is the only participant.
    runLocalEvents({
        {"probe on a controller that is source and host launches at once",
         A,
         {ownDragWithHop()},
         I::Probed{kG, manifest(A)},
         {cancel(K::hopPrepare), arm(K::hopLaunch),
          send(M::LaunchHop{kHop, ownDragWithHop().record, manifest(A), kEntry}, B)}},
        {"probe on a participant host replies to the controller",
         A,
         {remoteOrigin},
         I::Probed{kG, manifest(A)},
         {send(M::HopPrepared{kHop, manifest(A)}, B)}},
        {"capture on the controller asks the engine to commit",
         A,
         {ready},
         I::Captured{kG, final},
         {cancel(K::hopCapture), E::CommitHop{kG, kToken}}},
        {"capture on a participant host replies to the controller",
         A,
         {remoteOrigin},
         I::Captured{kG, final},
         {send(M::HopCaptured{kHop, final}, B)}},
        {"probe failure on a participant host",
         A,
         {remoteOrigin},
         I::ProbeFailed{kG},
         {send(M::HopRefused{kHop, DragHopRefusal::captureFailed}, B),
          feedback(F::HopRefused{C, DragHopRefusal::captureFailed, kG})}},
        {"capture failure on the controller aborts for everyone",
         A,
         {ownDragWithHop()},
         I::CaptureFailed{kG},
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {feedback(F::HopRefused{B, DragHopRefusal::captureFailed, kG}),
               tap(true, false, false, true, true)}})},
    });
}

// The node has no pending hop, so a probe or capture result arriving now belongs to nothing and
// must not replace the manifest.
TEST(DragGestureLocalEvents, LateProbeOrCaptureLeavesTheManifestAlone) {
    for (const bool probe : {true, false}) {
        SCOPED_TRACE(probe ? "probed" : "captured");
        DragGestureReducer r(A);
        DragGestureNode node = nodeFor(record(B, A, A, 0, {A, B}));
        // The installed manifest is built with 1 and the late one with 9, so an overwrite would
        // show.
        node.manifest = manifest(A, 1);
        Access::install(r, node);
        const I input = probe ? I(I::Probed{kG, manifest(A, 9)}) : I(I::Captured{kG, manifest(A, 9)});
        EXPECT_EQ(r.handle(input), Effects{});
        // An overwritten manifest would produce no effect, so the empty list above is not enough
        // and the node itself is checked.
        EXPECT_EQ(r.nodes().at(kG).manifest, manifest(A, 1));
    }
}

TEST(DragGestureLocalEvents, GhostResultsOnTheDestination) {
    // B controls, C is source and host at generation 2; A is the launched destination of generation 3.
    DragGestureNode dest = nodeFor(record(B, C, C, 2, {A, B, C}));
    // Ghost results are matched against the pending hop's generation, here 3, and not the record's
    // 2. That is why GhostReady{kG, 2} is ignored for this node.
    dest.pendingHop = pending(A, 3, std::nullopt);
    dest.pendingHop->launched = true;
    DragGestureNode freshDest = nodeFor(record(B, C, C, 0, {B, C}));
    freshDest.pendingHop = pending(A, 1, std::nullopt);
    freshDest.pendingHop->launched = true;
    // A is not yet in this gesture's participants. With freshGesture set, a failed launch removes
    // the whole node (Forget) after the refusal is sent and the ghost retired.
    freshDest.pendingHop->freshGesture = true;
    // A controls and is the destination of its own hop home.
    DragGestureNode home = nodeFor(record(A, B, C, 1, {A, B, C}));
    home.pendingHop = pending(A, 2);
    // Both acknowledgements are in, so readiness is the last condition. The hop goes from
    // cancelling hopLaunch straight to CommitHop, with no capture deadline armed in between.
    home.pendingHop->sourceAcked = home.pendingHop->hostAcked = home.pendingHop->launched = true;
    home.manifest = manifest();
    // In the last row the destination is A itself, so the abort retires A's own ghost of
    // generation 2 where a remote destination would be sent AbortHop. B and C are still told as
    // participants.
    runLocalEvents({
        {"ready is reported to the controller",
         A,
         {dest},
         I::GhostReady{kG, 3},
         {send(M::HopReady{kHop}, B)}},
        {"ready for an older generation is ignored", A, {dest}, I::GhostReady{kG, 2}, {}},
        {"ready on the controller moves its own hop on",
         A,
         {home},
         I::GhostReady{kG, 2},
         {cancel(K::hopLaunch), E::CommitHop{kG, kToken}}},
        {"launch failure is refused to the controller and forgets a fresh gesture",
         A,
         {freshDest},
         I::GhostLaunchFailed{kG, 1},
         {send(M::HopRefused{kHop, DragHopRefusal::launchFailed}, B), E::RetireGhost{kG, 1}, E::Forget{kG},
          tap(false, false, false, false, false)}},
        {"launch failure of another generation is ignored", A, {freshDest}, I::GhostLaunchFailed{kG, 2}, {}},
        {"launch failure on the controller aborts the hop",
         A,
         {home},
         I::GhostLaunchFailed{kG, 2},
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {E::RetireGhost{kG, 2}, send(M::AbortHop{kHop, DragHopRefusal::launchFailed}, B),
               send(M::AbortHop{kHop, DragHopRefusal::launchFailed}, C),
               tap(true, false, false, true, true)}})},
    });
}

TEST(DragGestureLocalEvents, GhostEndedReportsOrFinishes) {
    DragGestureNode departing = ghostForB();
    // The mark changes only how an unaccepted end is read: DragOperation::none becomes a
    // CancelRequest with peerLost, while a copy is still reported as a drop.
    departing.departingPeer = C;
    // A controls and shows the drag itself (generation 1); B is the source.
    DragGestureNode ownGhost = nodeFor(record(A, B, A, 1, {A, B}));
    ownGhost.keepaliveArmed = true;
    // Copied after keepaliveArmed is set, so the two nodes differ only in the departing peer.
    DragGestureNode ownDeparting = ownGhost;
    ownDeparting.departingPeer = B;
    const DragGestureRecord own = ownGhost.record;
    const DragGestureOutcome lost = cancelled(DragCancelReason::peerLost);
    const DragGestureOutcome copied = dropped(DragOperation::copy, Point{5, 6});
    // As a participant A only reports and B decides the outcome. As controller A sends Terminal
    // itself, cancels its deadlines, then finishes the host. No Forget is expected in those rows,
    // because a node whose drag A was showing stays to drain. GhostEnded for generation 0 is
    // dropped since the record is at 1.
    runLocalEvents({
        {"host reports the drop",
         A,
         {ghostForB()},
         I::GhostEnded{kG, 1, DragOperation::copy, Point{5, 6}},
         {send(M::HostEnded{kG, 1, DragOperation::copy, Point{5, 6}}, B)}},
        {"host reports nothing accepted",
         A,
         {ghostForB()},
         I::GhostEnded{kG, 1, DragOperation::none, std::nullopt},
         {send(M::HostEnded{kG, 1, DragOperation::none, std::nullopt}, B)}},
        {"nothing accepted after a departure asks to cancel",
         A,
         {departing},
         I::GhostEnded{kG, 1, DragOperation::none, std::nullopt},
         {send(M::CancelRequest{kG, DragCancelReason::peerLost}, B)}},
        {"a copy after a departure is still a drop",
         A,
         {departing},
         I::GhostEnded{kG, 1, DragOperation::copy, Point{5, 6}},
         {send(M::HostEnded{kG, 1, DragOperation::copy, Point{5, 6}}, B)}},
        {"an older generation is ignored",
         A,
         {ghostForB()},
         I::GhostEnded{kG, 0, DragOperation::copy, Point{5, 6}},
         {}},
        {"the controller ends its own gesture cancelled by the departure",
         A,
         {ownDeparting},
         I::GhostEnded{kG, 1, DragOperation::none, std::nullopt},
         cat({{send(M::Terminal{own, lost}, B), cancel(K::keepaliveTick)},
              cancelAllDeadlines(),
              {E::FinishHost{kG, 1, lost}, feedback(F::Ended{kG, lost, true, false}),
               tap(false, false, false, false, false)}})},
        {"the controller ends its own gesture with the drop",
         A,
         {ownGhost},
         I::GhostEnded{kG, 1, DragOperation::copy, Point{5, 6}},
         cat({{send(M::Terminal{own, copied}, B), cancel(K::keepaliveTick)},
              cancelAllDeadlines(),
              {E::FinishHost{kG, 1, copied}, feedback(F::Ended{kG, copied, true, false}),
               tap(false, false, false, false, false)}})},
    });
}

TEST(DragGestureLocalEvents, DrainFinishedForgetsOnlyEndedNodes) {
    // DrainFinished may forget a node only once the gesture has ended. The second row uses the
    // same node without terminal and draining, and it must survive.
    DragGestureNode draining = ghostForB();
    draining.terminal = dropped(DragOperation::copy);
    draining.draining = true;
    runLocalEvents({
        {"ended node", A, {draining}, I::DrainFinished{kG}, {E::Forget{kG}}},
        {"live node", A, {ghostForB()}, I::DrainFinished{kG}, {}},
    });
}

TEST(DragGestureLocalEvents, EngineAndClaimAnswers) {
    // A controls; B source; C hosts at generation 1; the hop to D waits for the engine.
    DragGestureNode committing = nodeFor(record(A, B, C, 1, {A, B, C}));
    committing.pendingHop = pending(D, 2, std::nullopt);
    // The hop is set up as complete except for the engine's answer, which is what awaitingCommit
    // stands for in both the refused and the committed rows.
    committing.pendingHop->sourceAcked = committing.pendingHop->hostAcked = true;
    committing.pendingHop->launched = committing.pendingHop->ready = committing.pendingHop->awaitingCommit =
        true;
    committing.manifest = manifest();
    committing.keepaliveArmed = true;
    // Normally consumed when the commit was asked for; kept here to show that a refusal rolls nothing back.
    committing.pendingHop->engineToken = kToken;
    // Differs from committing in awaitingCommit alone, so the ignored refusal can be due only to
    // that flag.
    DragGestureNode notAsked = committing;
    notAsked.pendingHop->awaitingCommit = false;
    const DragGestureRecord rec = committing.record;
    // The commit messages carry the record after the hop, while Terminal in the claim-refused row
    // carries the record as it stood.
    const DragGestureRecord after = rec.hopped(D);
    const DragGestureOutcome lost = cancelled(DragCancelReason::controlLost);
    // On commit, control of C is released before D is claimed at generation 2, one above the
    // record. CommitHop also goes to D, which is not in the old participant list. A different hop
    // ID is ignored even while a commit is awaited. When the claim is refused, A is not the host,
    // so the node is forgotten at once instead of draining.
    runLocalEvents({
        {"commit refused: no rollback, the three cancels first",
         A,
         {committing},
         I::HopCommitRefused{kG, kHop, DragHopRefusal::pointerDidNotCross},
         cat({cancelHopDeadlines(),
              {send(M::AbortHop{kHop, DragHopRefusal::pointerDidNotCross}, D),
               send(M::AbortHop{kHop, DragHopRefusal::pointerDidNotCross}, B),
               send(M::AbortHop{kHop, DragHopRefusal::pointerDidNotCross}, C),
               tap(true, false, false, true, true)}})},
        {"commit refused for a hop not awaiting it",
         A,
         {notAsked},
         I::HopCommitRefused{kG, kHop, DragHopRefusal::pointerDidNotCross},
         {}},
        {"committed for another hop", A, {committing}, I::HopCommitted{kG, DragHopID{3, 3}}, {}},
        {"committed",
         A,
         {committing},
         I::HopCommitted{kG, kHop},
         cat({{E::ReleaseControl{C, kG, std::nullopt}, E::ClaimControl{D, kEntry, kG, 2},
               send(M::CommitHop{kHop, after, std::nullopt}, B),
               send(M::CommitHop{kHop, after, std::nullopt}, C),
               send(M::CommitHop{kHop, after, std::nullopt}, D)},
              cancelHopDeadlines(),
              {tap(true, false, false, true, true)}})},
        {"claim refused ends the gesture",
         A,
         {nodeFor(rec)},
         I::ClaimRefused{kG},
         cat({{send(M::Terminal{rec, lost}, B), send(M::Terminal{rec, lost}, C), cancel(K::keepaliveTick),
               E::RetireControlAsOrdinary{kG}},
              cancelAllDeadlines(),
              {feedback(F::Ended{kG, lost, false, false}), E::Forget{kG},
               tap(false, false, false, false, false)}})},
        {"claim refused on a participant", A, {ghostForB()}, I::ClaimRefused{kG}, {}},
    });
}

TEST(DragGestureLocalEvents, SendFailures) {
    // A controls; B source; C hosts at generation 1; a hop to D is pending; E is a bystander.
    const MachineID X("mac-e");
    DragGestureNode hop = nodeFor(record(A, B, C, 1, {A, B, C, X}));
    // D has not been launched, so the abort lists below tell B, C and X but not D.
    hop.pendingHop = pending(D, 2);
    const DragGestureRecord rec = hop.record;
    // The destination and a bystander share this list: during a hop, a failed send to either one
    // aborts the hop. X is still sent AbortHop even when it was the peer that failed.
    const Effects abortUnsupported = cat(
        {{E::RollbackHop{kToken}},
         cancelHopDeadlines(),
         {send(M::AbortHop{kHop, DragHopRefusal::unsupportedPeer}, B),
          send(M::AbortHop{kHop, DragHopRefusal::unsupportedPeer}, C),
          send(M::AbortHop{kHop, DragHopRefusal::unsupportedPeer}, X), tap(true, false, false, true, true)}});
    const DragGestureOutcome unsupported = cancelled(DragCancelReason::unsupported);
    // What a failed send means depends on who was unreachable. Without a hop the controller
    // ignores a bystander but cannot go on without the host. A participant asks the controller to
    // cancel, unless the controller is the peer it failed to reach; then it ends the gesture
    // locally.
    runLocalEvents({
        {"toward the destination", A, {hop}, I::SendFailed{kG, D}, abortUnsupported},
        {"toward a bystander during a hop", A, {hop}, I::SendFailed{kG, X}, abortUnsupported},
        {"toward a bystander without a hop", A, {nodeFor(rec)}, I::SendFailed{kG, X}, {}},
        {"toward the host ends the gesture",
         A,
         {nodeFor(rec)},
         I::SendFailed{kG, C},
         cat({{send(M::Terminal{rec, unsupported}, B), send(M::Terminal{rec, unsupported}, C),
               send(M::Terminal{rec, unsupported}, X), cancel(K::keepaliveTick),
               E::RetireControlAsOrdinary{kG}},
              cancelAllDeadlines(),
              {feedback(F::Ended{kG, unsupported, false, false}), E::Forget{kG},
               tap(false, false, false, false, false)}})},
        {"participant toward another Mac asks the controller",
         A,
         {ghostForB()},
         I::SendFailed{kG, C},
         {send(M::CancelRequest{kG, DragCancelReason::unsupported}, B)}},
        {"participant toward the controller ends here",
         A,
         {ghostForB()},
         I::SendFailed{kG, B},
         cat({cancelAllDeadlines(),
              {E::FinishHost{kG, 1, unsupported}, feedback(F::Ended{kG, unsupported, true, false}),
               tap(false, false, false, false, false)}})},
        {"toward itself", A, {ghostForB()}, I::SendFailed{kG, A}, {}},
    });
}

TEST(DragGestureLocalEvents, LinksAndControl) {
    const DragGestureOutcome lost = cancelled(DragCancelReason::peerLost);
    const DragGestureOutcome lostCtl = cancelled(DragCancelReason::controlLost);
    DragGestureNode hostWithHop = ghostForB();
    // The pending hop is what separates waiting from ending when control is lost: B giving up
    // control may be part of the hop.
    hostWithHop.pendingHop = pending(D, 2, std::nullopt);
    runLocalEvents({
        {"the controller's link lost ends the shown drag draining",
         A,
         {ghostForB()},
         I::LinkLost{B},
         cat({cancelAllDeadlines(),
              {E::FinishHost{kG, 1, lost}, feedback(F::Ended{kG, lost, true, false}),
               tap(false, false, false, false, false)}})},
        {"control lost during a hop waits", A, {hostWithHop}, I::ControlLost{B}, {}},
        {"control lost without a hop ends",
         A,
         {ghostForB()},
         I::ControlLost{B},
         cat({cancelAllDeadlines(),
              {E::FinishHost{kG, 1, lostCtl}, feedback(F::Ended{kG, lostCtl, true, false}),
               tap(false, false, false, false, false)}})},
    });

    // One reducer takes both inputs here, since the second result depends on the flag left by the
    // first.
    DragGestureReducer r(A);
    Access::install(r, hostWithHop);
    EXPECT_EQ(r.handle(I::ControlLost{B}), Effects{});
    EXPECT_TRUE(r.nodes().at(kG).plannedReleasePending);
    // A keepalive tick normally does nothing on a participant, so this end comes from the pending
    // release. The outcome stays controlLost and does not turn into a timeout.
    EXPECT_EQ(r.handle(I::Deadline{kG, K::keepaliveTick}),
              cat({cancelAllDeadlines(),
                   {E::FinishHost{kG, 1, lostCtl}, feedback(F::Ended{kG, lostCtl, true, false}),
                    tap(false, false, false, false, false)}}))
        << "the next deadline of any kind ends the gesture";
    // A was showing the drag, so the node is kept in the draining state and not forgotten yet.
    EXPECT_TRUE(r.nodes().at(kG).draining);
}

TEST(DragGestureLocalEvents, DepartingPeerMarksUntilItsLinkGoes) {
    DragGestureReducer r(A);
    Access::install(r, ghostForB());
    // The second gesture has neither C nor D as a participant; D is tied to it only through the
    // pending hop. This lets each departure mark exactly one of the two nodes.
    DragGestureNode other = nodeFor(record(B, B, B, 0, {A, B}, DragSessionID{0, 20}));
    other.pendingHop = pending(D, 1, std::nullopt);
    Access::install(r, other);
    EXPECT_EQ(r.handle(I::PeerDeparting{C}), Effects{});
    EXPECT_EQ(r.nodes().at(kG).departingPeer, C);
    EXPECT_FALSE(r.nodes().at(DragSessionID{0, 20}).departingPeer);
    EXPECT_EQ(r.handle(I::PeerDeparting{D}), Effects{});
    EXPECT_EQ(r.nodes().at(DragSessionID{0, 20}).departingPeer, D) << "the pending hop's destination";
    // Marking D's gesture must not clear or replace the earlier mark for C on the other one.
    EXPECT_EQ(r.nodes().at(kG).departingPeer, C);
    // C's link going down: C is this drag's source, so the controller is asked to cancel; the mark goes.
    EXPECT_EQ(r.handle(I::LinkLost{C}), (Effects{send(M::CancelRequest{kG, DragCancelReason::peerLost}, B)}));
    EXPECT_FALSE(r.nodes().at(kG).departingPeer);
}

TEST(DragGestureLocalEvents, Deadlines) {
    DragGestureNode launched = ownDragWithHop();
    // Once launched, the destination has something to undo, so aborts from here on include
    // AbortHop to B.
    launched.pendingHop->launched = true;
    DragGestureNode readyNode = launched;
    readyNode.pendingHop->ready = true;
    // The closing tap effect is left out; the rows that use this list append it, since it must
    // come last.
    const Effects abortTimeout = cat({{E::RollbackHop{kToken}},
                                      cancelHopDeadlines(),
                                      {send(M::AbortHop{kHop, DragHopRefusal::timeout}, B),
                                       feedback(F::HopRefused{B, DragHopRefusal::timeout, kG})}});
    // A controls; participants B and C; a launched hop to D, not yet a participant.
    DragGestureNode keep = nodeFor(record(A, B, C, 1, {A, B, C}));
    keep.pendingHop = pending(D, 2);
    keep.pendingHop->launched = true;
    const DragGestureOutcome timeout = cancelled(DragCancelReason::timeout);
    // Each hop deadline counts only in its own phase: hopPrepare until launch, hopLaunch until
    // ready, hopCapture after ready. One firing outside its phase is stale and ignored. The
    // keepalive tick also reaches D, which is launched but not yet a participant, and then arms
    // itself again.
    runLocalEvents({
        {"prepare expires before launch",
         A,
         {ownDragWithHop()},
         I::Deadline{kG, K::hopPrepare},
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {feedback(F::HopRefused{B, DragHopRefusal::timeout, kG}),
               tap(true, false, false, true, true)}})},
        {"prepare expiring after launch is ignored", A, {launched}, I::Deadline{kG, K::hopPrepare}, {}},
        {"launch expires before ready",
         A,
         {launched},
         I::Deadline{kG, K::hopLaunch},
         cat({abortTimeout, {tap(true, false, false, true, true)}})},
        {"capture expires before capture",
         A,
         {readyNode},
         I::Deadline{kG, K::hopCapture},
         cat({abortTimeout, {tap(true, false, false, true, true)}})},
        {"capture expiring before ready is ignored", A, {launched}, I::Deadline{kG, K::hopCapture}, {}},
        {"keepalive reaches participants and the launched destination",
         A,
         {keep},
         I::Deadline{kG, K::keepaliveTick},
         {send(M::Keepalive{kG}, B), send(M::Keepalive{kG}, C), send(M::Keepalive{kG}, D),
          arm(K::keepaliveTick)}},
        {"keepalive on a participant does nothing", A, {ghostForB()}, I::Deadline{kG, K::keepaliveTick}, {}},
        {"liveness on the controller does nothing", A, {keep}, I::Deadline{kG, K::participantLiveness}, {}},
        {"liveness on a participant ends the gesture",
         A,
         {ghostForB()},
         I::Deadline{kG, K::participantLiveness},
         cat({cancelAllDeadlines(),
              {E::FinishHost{kG, 1, timeout}, feedback(F::Ended{kG, timeout, true, false}),
               tap(false, false, false, false, false)}})},
    });
}

TEST(DragGestureLocalEvents, MouseUpDuringAFreshFirstHop) {
    // A controls a new drag on B (generation 0) whose first hop to C is pending.
    DragGestureNode fresh = nodeFor(record(A, B, B, 0, {A, B}));
    fresh.pendingHop = pending(C, 1);
    // Releasing the button during the first hop of a fresh gesture gives up the hop and also drops
    // A's node, where other aborts keep it.
    fresh.pendingHop->freshGesture = true;
    // Another gesture A controls, hosted on D, without a hop; and one controlled by B.
    DragGestureNode steady = nodeFor(record(A, D, D, 0, {A, D}, DragSessionID{0, 30}));
    DragGestureNode foreign = nodeFor(record(B, B, B, 0, {A, B}, DragSessionID{0, 5}));
    DragGestureReducer r(A);
    for (const auto& n : {fresh, steady, foreign})
        Access::install(r, n);
    // B is told of the abort and also gets the mouse-up as host of the fresh drag. C was never
    // launched, so it hears nothing. The steady gesture sends its mouse-up to D, and the tap
    // effect comes once, after both gestures.
    EXPECT_EQ(
        r.handle(I::PhysicalMouseUp{}),
        cat({{E::RollbackHop{kToken}},
             cancelHopDeadlines(),
             {send(M::AbortHop{kHop, DragHopRefusal::released}, B), E::Forget{kG}, E::RouteMouseUp{kG, B},
              E::RouteMouseUp{DragSessionID{0, 30}, D}, tap(true, false, false, true, false)}}));
    EXPECT_FALSE(r.nodes().contains(kG));
    // The steady gesture only remembers the release and lives on; the one B controls is left
    // untouched.
    EXPECT_TRUE(r.nodes().at(DragSessionID{0, 30}).primaryButtonReleased);
    EXPECT_FALSE(r.nodes().at(DragSessionID{0, 5}).primaryButtonReleased);
}

TEST(DragGestureLocalEvents, EscapeTakesGesturesInIDOrder) {
    for (const bool ownFirst : {true, false}) {
        SCOPED_TRACE(ownFirst ? "own gesture has the smaller ID" : "shown gesture has the smaller ID");
        // In the second run own is {2, 0} and shown is {1, 9}: the first number decides, so shown
        // comes first although 9 is greater than 0. Installation order is the same in both runs,
        // so it cannot explain the change.
        const DragSessionID own = ownFirst ? DragSessionID{1, 0} : DragSessionID{2, 0};
        const DragSessionID shown = ownFirst ? DragSessionID{1, 5} : DragSessionID{1, 9};
        // A controls `own`, a drag on D; A shows `shown` for controller B.
        const DragGestureRecord ownRecord = record(A, D, D, 0, {A, D}, own);
        DragGestureReducer r(A);
        Access::install(r, nodeFor(ownRecord));
        Access::install(r, nodeFor(record(B, C, A, 1, {A, B, C}, shown)));
        const DragGestureOutcome user = cancelled(DragCancelReason::user);
        // A controls this drag, so Escape ends it directly and forgets the node, as D and not A is
        // the host.
        const Effects ownEffects = cat({{send(M::Terminal{ownRecord, user}, D), cancel(K::keepaliveTick, own),
                                         E::RetireControlAsOrdinary{own}},
                                        cancelAllDeadlines(own),
                                        {feedback(F::Ended{own, user, false, false}), E::Forget{own}}});
        // For a drag it merely shows, A can only ask controller B to cancel.
        const Effects shownEffects = {send(M::CancelRequest{shown, DragCancelReason::user}, B)};
        Effects expected = ownFirst ? cat({ownEffects, shownEffects}) : cat({shownEffects, ownEffects});
        // One tap effect closes the combined list, not one per gesture.
        expected.push_back(tap(true, false, true, false, false));
        EXPECT_EQ(r.handle(I::Escape{}), expected);
    }
}

TEST(DragGestureLocalEvents, TapGateTrailsOnlyAChange) {
    DragGestureReducer r(A);
    Access::install(r, ghostForB());
    // A keepalive tick on a participant changes nothing: no tapGate.
    EXPECT_EQ(r.handle(I::Deadline{kG, K::keepaliveTick}), Effects{});
    const Effects ended = r.handle(I::LinkLost{B});
    // Must be an ASSERT: calling back() on an empty list would be undefined behaviour.
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back(), tap(false, false, false, false, false));
    // back() shows only that a tapGate comes last; the count rules out a second one earlier in the
    // list.
    EXPECT_EQ(
        std::count_if(ended.begin(), ended.end(), [](const E& e) { return e.kind() == E::Kind::tapGate; }),
        1);
    // The node drains; finishing the drain changes no tap field.
    EXPECT_EQ(r.handle(I::DrainFinished{kG}), (Effects{E::Forget{kG}}));
}

}  // namespace
