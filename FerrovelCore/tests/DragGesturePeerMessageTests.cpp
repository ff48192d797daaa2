/*
 * Checks how a DragGestureReducer answers messages from other Macs when the local one is
 * controller, source, host, destination or outsider. A table row installs the nodes the reducer
 * starts from, passes it one message with its sender, and compares the effects it returns. Where
 * state matters beyond the effects, a test drives a reducer directly and reads its node
 * afterwards. Two rules run through the tables: a message counts only if its sender has the right
 * role in the gesture, and generations decide whether it is current or out of date.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/tests/DragGestureTestSupport.h"

using namespace drag_test;

namespace {

// The facts are empty by default. The launchHop tests fill them in, because accepting a launch
// depends on a link to the source.
I msg(M message, const MachineID& from, DragGestureFacts facts = {}) {
    return I::Message{std::move(message), from, std::move(facts)};
}

const DragHopID kOtherHop{8, 8};

// An empty expected list has a second meaning: the message must also leave the reducer's state as
// it was.
struct PeerMessageCase {
    const char* name;
    std::vector<DragGestureNode> nodes;
    I input;
    Effects expected;
};

void runPeerMessages(const std::vector<PeerMessageCase>& cases, const MachineID& local = A) {
    for (const PeerMessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reducer for each row keeps rows independent, so their order carries no meaning.
        DragGestureReducer r(local);
        for (const DragGestureNode& node : c.nodes)
            Access::install(r, node);
        // The copy is taken after the nodes are installed and before the message is handled.
        // Without it, a row that expects no effects could hide a silent change, such as a pending
        // hop that was replaced.
        const DragGestureReducer before = r;
        EXPECT_EQ(r.handle(c.input), c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(r, before) << "ignored: nothing changes";
        }
    }
}

TEST(DragGesturePeerMessages, PrepareHop) {
    // B controls; C is source and host at generation 0; the hop goes to D; A takes part.
    const DragGestureRecord rec = record(B, C, C, 0, {A, B, C});
    DragGestureNode known = nodeFor(rec);
    DragGestureNode waiting = known;
    // The pending hop has the same ID as kHop. That separates a repeat, which gets no second
    // answer, from kOtherHop, which is refused as busy although its generation is still right.
    waiting.pendingHop = pending(D, 1, std::nullopt);
    DragGestureNode moved = nodeFor(record(B, C, D, 1, {A, B, C, D}));
    const E ack = send(M::HopPrepared{kHop, std::nullopt}, B);
    // Wrong senders and wrong addressees get silence rather than a refusal. A refusal goes to the
    // controller, and carries the ID of the hop it was asked about, not of the hop that is
    // pending.
    runPeerMessages({
        {"a participant acknowledges",
         {},
         msg(M::PrepareHop{kHop, rec, D}, B),
         {ack, arm(K::participantLiveness), tap(true, false, false, false, false)}},
        {"repeated with the same hop: nothing", {waiting}, msg(M::PrepareHop{kHop, rec, D}, B), {}},
        {"another hop while one is pending: busy",
         {waiting},
         msg(M::PrepareHop{kOtherHop, rec, D}, B),
         {send(M::HopRefused{kOtherHop, DragHopRefusal::busy}, B)}},
        {"another generation, no hop pending: stale",
         {moved},
         msg(M::PrepareHop{kHop, rec, D}, B),
         {send(M::HopRefused{kHop, DragHopRefusal::staleGeneration}, B)}},
        {"not from the record's controller", {}, msg(M::PrepareHop{kHop, rec, D}, C), {}},
        {"to a Mac that is not a participant",
         {},
         msg(M::PrepareHop{kHop, record(B, C, C, 0, {B, C}), D}, B),
         {}},
        {"to the controller itself", {}, msg(M::PrepareHop{kHop, record(A, C, C, 0, {A, C}), D}, A), {}},
    });
    // On the source that still holds the drag: probe, with the liveness deadline.
    runPeerMessages({{"the origin host probes",
                      {},
                      msg(M::PrepareHop{kHop, rec, D}, B),
                      {E::Probe{kG}, arm(K::participantLiveness), tap(true, false, false, false, false)}}},
                    C);

    DragGestureReducer r(A);
    r.handle(msg(M::PrepareHop{kHop, rec, D}, B));
    const DragGestureNode& node = r.nodes().at(kG);
    DragGestureNode::PendingHop expected;
    expected.hopID = kHop;
    expected.destination = D;
    // The hop would lead from generation 0 to 1. The record itself stays at 0, as the last check
    // shows, until a commit arrives.
    expected.pendingGeneration = 1;
    // No node was installed before the message, so the gesture became known through this
    // prepareHop.
    expected.freshGesture = true;
    EXPECT_EQ(node.pendingHop, expected) << "entry (0, 0), no token, nothing acknowledged";
    EXPECT_EQ(node.record, rec);
}

TEST(DragGesturePeerMessages, LaunchHop) {
    // B controls; C is source and host at generation 0; A is the destination.
    const DragGestureRecord rec = record(B, C, C, 0, {B, C});
    const I launch = msg(M::LaunchHop{kHop, rec, manifest(C), kEntry}, B, DragGestureFacts({B, C}, {B, C}));
    // Leaves C, the source, out of the facts. B is still there, so the refusal can be delivered to
    // the controller.
    const I launchUnlinked = msg(M::LaunchHop{kHop, rec, manifest(C), kEntry}, B, DragGestureFacts({B}, {B}));
    // The ghost belongs to generation 1, one above the record's 0. The last two values are source
    // and current host. Both are C here; the case at the end of this test, with A and C, tells
    // them apart.
    const E accepted = E::LaunchGhost{kG, 1, manifest(C), kEntry, C, C};
    // Three nodes of a different gesture, {0, 3}, mark out what busy means. Hosting at generation
    // 1 counts, and so does waiting for a hop to arrive here. Hosting at generation 0 as the
    // drag's own source does not.
    DragGestureNode hostingHopped = nodeFor(record(D, C, A, 1, {A, C, D}, DragSessionID{0, 3}));
    DragGestureNode awaitingOther = nodeFor(record(D, D, D, 0, {D}, DragSessionID{0, 3}));
    awaitingOther.pendingHop = pending(A, 1, std::nullopt);
    DragGestureNode plainLocal = nodeFor(record(D, A, A, 0, {A, D}, DragSessionID{0, 3}));
    DragGestureNode moved = nodeFor(record(B, C, D, 1, {B, C, D}));
    DragGestureNode ended = nodeFor(rec);
    ended.terminal = cancelled(DragCancelReason::user);
    // An ended gesture keeps its node while draining. The launch then finds a node, but must be
    // refused as unknown instead of bringing the gesture back to life.
    ended.draining = true;
    const auto refused = [](DragHopRefusal reason) { return Effects{send(M::HopRefused{kHop, reason}, B)}; };
    // Five rows expect a refusal to B, while the three with a misplaced role or sender expect
    // silence. A launch that names this Mac as controller or host contradicts its being the
    // destination, so there is nobody to answer sensibly.
    runPeerMessages({
        {"accepted",
         {},
         launch,
         {accepted, arm(K::participantLiveness), tap(true, false, true, false, false)}},
        {"a plain local drag does not make this Mac busy",
         {plainLocal},
         launch,
         {accepted, arm(K::participantLiveness), tap(true, false, true, false, false)}},
        {"hosting another hopped drag: busy", {hostingHopped}, launch, refused(DragHopRefusal::busy)},
        {"awaiting another hop: busy", {awaitingOther}, launch, refused(DragHopRefusal::busy)},
        {"no link to the source", {}, launchUnlinked, refused(DragHopRefusal::noLinkToSource)},
        {"another generation here: stale", {moved}, launch, refused(DragHopRefusal::staleGeneration)},
        {"an ended gesture: unknown", {ended}, launch, refused(DragHopRefusal::unknownGesture)},
        {"naming this Mac as controller",
         {},
         msg(M::LaunchHop{kHop, record(A, C, C, 0, {A, C}), manifest(C), kEntry}, A),
         {}},
        {"naming this Mac as host",
         {},
         msg(M::LaunchHop{kHop, record(B, A, A, 0, {A, B}), manifest(A), kEntry}, B),
         {}},
        {"not from the controller",
         {},
         msg(M::LaunchHop{kHop, rec, manifest(C), kEntry}, C, DragGestureFacts({C}, {C})),
         {}},
    });
    // The source itself needs no link fact to itself.
    runPeerMessages({{"the source is the destination",
                      {nodeFor(record(B, A, C, 1, {A, B, C}))},
                      msg(M::LaunchHop{kHop, record(B, A, C, 1, {A, B, C}), manifest(A), kEntry}, B,
                          DragGestureFacts({B}, {B})),
                      {E::LaunchGhost{kG, 2, manifest(A), kEntry, A, C}, arm(K::participantLiveness),
                       tap(true, false, true, false, false)}}});
}

TEST(DragGesturePeerMessages, ControllerSideHopMessages) {
    // A controls; B source; C hosts at generation 1; the hop goes to D.
    DragGestureNode preparing = nodeFor(record(A, B, C, 1, {A, B, C}));
    // The hop leads from generation 1 to 2. With the host no longer on the source, B and C
    // acknowledge separately, and both are needed before the launch.
    preparing.pendingHop = pending(D, 2);
    preparing.manifest = manifest();
    preparing.keepaliveArmed = true;
    DragGestureNode launched = preparing;
    // The flags are set together because a launch follows both acknowledgements; a launched hop
    // without them would be a state the message flow does not reach.
    launched.pendingHop->sourceAcked = launched.pendingHop->hostAcked = launched.pendingHop->launched = true;
    // A controls a drag still on its source B; the ghost on D is ready.
    DragGestureNode capturing = nodeFor(record(A, B, B, 0, {A, B}));
    capturing.pendingHop = pending(D, 1);
    capturing.pendingHop->sourceAcked = capturing.pendingHop->hostAcked = true;
    // At generation 0 the drag still has to be captured on B. The hop therefore stays open after
    // the ghost is ready, and commits when hopCaptured arrives from the host. From generation 1
    // on, hopReady alone leads to the commit, as the second row of the table shows.
    capturing.pendingHop->launched = capturing.pendingHop->ready = true;
    capturing.manifest = manifest();
    const DragGestureRecord rec = preparing.record;
    // A refusal undoes the hop in a fixed order: roll back the token, cancel the hop deadlines,
    // then tell the others. The Mac that refused gets no abort: if D refuses, B and C are told; if
    // C refuses, D and B are. The gesture itself goes on, as no terminal is sent.
    runPeerMessages({
        {"hopPrepared for an unknown hop", {preparing}, msg(M::HopPrepared{kOtherHop, std::nullopt}, B), {}},
        {"hopReady from the destination",
         {launched},
         msg(M::HopReady{kHop}, D),
         {cancel(K::hopLaunch), E::CommitHop{kG, kToken}}},
        {"hopReady from another Mac", {launched}, msg(M::HopReady{kHop}, C), {}},
        {"hopRefused by the destination spares it",
         {launched},
         msg(M::HopRefused{kHop, DragHopRefusal::busy}, D),
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {send(M::AbortHop{kHop, DragHopRefusal::busy}, B),
               send(M::AbortHop{kHop, DragHopRefusal::busy}, C), tap(true, false, false, true, true)}})},
        {"hopRefused by a participant",
         {launched},
         msg(M::HopRefused{kHop, DragHopRefusal::captureFailed}, C),
         cat({{E::RollbackHop{kToken}},
              cancelHopDeadlines(),
              {send(M::AbortHop{kHop, DragHopRefusal::captureFailed}, D),
               send(M::AbortHop{kHop, DragHopRefusal::captureFailed}, B),
               tap(true, false, false, true, true)}})},
        {"hopRefused by a stranger",
         {launched},
         msg(M::HopRefused{kHop, DragHopRefusal::busy}, MachineID("mac-z")),
         {}},
        {"hopCaptured from the host",
         {capturing},
         msg(M::HopCaptured{kHop, manifest(B, 2)}, B),
         {cancel(K::hopCapture), E::CommitHop{kG, kToken}}},
        {"hopCaptured from another Mac", {capturing}, msg(M::HopCaptured{kHop, manifest(B, 2)}, D), {}},
        {"hopNotice on the controller",
         {nodeFor(rec)},
         msg(M::HopNotice{kG, D, DragHopRefusal::busy}, A),
         {}},
    });

    // Source, then host: the second acknowledgement launches.
    DragGestureReducer r(A);
    Access::install(r, preparing);
    // One of two acknowledgements produces no effects but must be remembered, so this step can't
    // go into a table row, where an empty list means unchanged state.
    EXPECT_EQ(r.handle(msg(M::HopPrepared{kHop, std::nullopt}, B)), Effects{});
    EXPECT_TRUE(r.nodes().at(kG).pendingHop->sourceAcked);
    // The prepare deadline is replaced by the launch deadline before the message is sent. The
    // launch still carries the record of generation 1; the new generation becomes part of the
    // record with the commit.
    EXPECT_EQ(r.handle(msg(M::HopPrepared{kHop, std::nullopt}, C)),
              (Effects{cancel(K::hopPrepare), arm(K::hopLaunch),
                       send(M::LaunchHop{kHop, rec, manifest(), kEntry}, D)}));
}

TEST(DragGesturePeerMessages, CaptureHopOnlyOnTheOriginSource) {
    DragGestureNode origin = nodeFor(record(B, A, A, 0, {A, B}));
    origin.pendingHop = pending(C, 1, std::nullopt);
    // A hosts here too, but at generation 1 and with C as the source. What it shows is a ghost, so
    // there is no original drag to capture.
    DragGestureNode later = nodeFor(record(B, C, A, 1, {A, B, C}));
    later.pendingHop = pending(D, 2, std::nullopt);
    runPeerMessages({
        {"generation-0 source captures",
         {origin},
         msg(M::CaptureHop{kHop}, B),
         {E::Capture{kG, 1}, arm(K::participantLiveness)}},
        {"not from the controller", {origin}, msg(M::CaptureHop{kHop}, C), {}},
        {"a later host ignores it", {later}, msg(M::CaptureHop{kHop}, B), {}},
    });
}

TEST(DragGesturePeerMessages, CommitHop) {
    // B controls; C is the source.
    const DragGestureRecord gen1 = record(B, C, D, 1, {B, C, D});
    const DragGestureRecord gen2FromA = record(B, C, D, 2, {A, B, C, D});
    // A holds the ghost of generation 1 and the hop to D is open. The planned release is set so
    // that the check after the table can see the commit clear it.
    DragGestureNode ghostHere = nodeFor(record(B, C, A, 1, {A, B, C}));
    ghostHere.pendingHop = pending(D, 2, std::nullopt);
    ghostHere.plannedReleasePending = true;
    DragGestureNode sourceAtOrigin = nodeFor(record(B, A, A, 0, {A, B}));
    // The commit in this case has no manifest, so BeginServing must take the one already held in
    // the node.
    sourceAtOrigin.manifest = manifest(A);
    sourceAtOrigin.pendingHop = pending(D, 1, std::nullopt);
    // At generation 1 the source has been through its first hop and is serving already. The next
    // commit just renews the liveness deadline.
    DragGestureNode sourceLater = nodeFor(record(B, A, D, 1, {A, B, D}));
    sourceLater.manifest = manifest(A);
    // The retired ghost is named by generation 1, the one being left, not by the 2 that the commit
    // brings. A commit applies when its generation is above the one held, or when no node exists,
    // even if it starts at 5. With 2 held, both another 2 and a 1 are ignored, so a repeat can't
    // retire a ghost or report an arrival twice.
    runPeerMessages({
        {"old ghost host retires and passes on",
         {ghostHere},
         msg(M::CommitHop{kHop, record(B, C, D, 2, {A, B, C, D}), std::nullopt}, B),
         {E::RetireGhost{kG, 1}, feedback(F::PassedOn{D, kG}), arm(K::participantLiveness),
          tap(true, false, false, false, false)}},
        {"source at generation 0 begins serving, no retire",
         {sourceAtOrigin},
         msg(M::CommitHop{kHop, record(B, A, D, 1, {A, B, D}), std::nullopt}, B),
         {E::BeginServing{kG, manifest(A)}, arm(K::participantLiveness)}},
        {"later hops do not serve again",
         {sourceLater},
         msg(M::CommitHop{kHop, record(B, A, C, 2, {A, B, C, D}), std::nullopt}, B),
         {arm(K::participantLiveness)}},
        {"a stranger learns the gesture from its first commit",
         {},
         msg(M::CommitHop{kHop, gen2FromA, std::nullopt}, B),
         {arm(K::participantLiveness), tap(true, false, false, false, false)}},
        {"a stranger that becomes the host",
         {},
         msg(M::CommitHop{kHop, record(B, C, A, 5, {A, B, C}), manifest(C)}, B),
         {feedback(F::Arrived{A, kG}), arm(K::participantLiveness), tap(true, false, true, false, false)}},
        {"not from the controller", {}, msg(M::CommitHop{kHop, gen1, std::nullopt}, C), {}},
        {"repeated after it was applied",
         {nodeFor(gen2FromA)},
         msg(M::CommitHop{kHop, gen2FromA, std::nullopt}, B),
         {}},
        {"an older commit",
         {nodeFor(gen2FromA)},
         msg(M::CommitHop{kHop, record(B, C, D, 1, {A, B, C, D}), std::nullopt}, B),
         {}},
    });

    DragGestureReducer r(A);
    Access::install(r, ghostHere);
    // Unlike the row above for the same node, this commit brings a manifest, and it must replace
    // whatever the node held.
    r.handle(msg(M::CommitHop{kHop, record(B, C, D, 2, {A, B, C, D}), manifest(C)}, B));
    const DragGestureNode& node = r.nodes().at(kG);
    EXPECT_FALSE(node.pendingHop);
    EXPECT_FALSE(node.plannedReleasePending) << "the commit settles the planned release";
    EXPECT_EQ(node.manifest, manifest(C));
    EXPECT_EQ(node.record.generation, 2u);
}

TEST(DragGesturePeerMessages, EndingMessages) {
    // A controls; B source; C hosts at generation 2; a launched hop to D is pending.
    DragGestureNode controlling = nodeFor(record(A, B, C, 2, {A, B, C}));
    DragGestureNode withHop = controlling;
    // D is not a participant of the record. The pending hop is what gives it a say, as the
    // cancelRequest rows show: with the hop its request ends the gesture, without it D is a
    // stranger.
    withHop.pendingHop = pending(D, 3, std::nullopt);
    const DragGestureRecord rec = controlling.record;
    const DragGestureOutcome copy = dropped(DragOperation::copy, Point{1, 2});
    const DragGestureOutcome peerLost = cancelled(DragCancelReason::peerLost);
    // Peers are told before the local state is taken down, and Forget comes after the last use of
    // the gesture. A is neither source nor host here, so it has nothing to drain and can drop the
    // gesture at once.
    const Effects endCopy = cat({{send(M::Terminal{rec, copy}, B), send(M::Terminal{rec, copy}, C),
                                  cancel(K::keepaliveTick), E::RetireControlAsOrdinary{kG}},
                                 cancelAllDeadlines(),
                                 {feedback(F::Ended{kG, copy, false, false}), E::Forget{kG},
                                  tap(false, false, false, false, false)}});
    // The hostEnded rows require both the host as sender and the current generation: with 2 held,
    // a report for 1 is about a ghost that has since handed over. When a cancel meets an open hop,
    // the aborts go out before the terminals. They give cancelled as the reason for the hop, while
    // the terminal keeps the requester's peerLost.
    runPeerMessages({
        {"hostEnded from the host",
         {controlling},
         msg(M::HostEnded{kG, 2, DragOperation::copy, Point{1, 2}}, C),
         endCopy},
        {"hostEnded of a superseded generation",
         {controlling},
         msg(M::HostEnded{kG, 1, DragOperation::copy, Point{1, 2}}, C),
         {}},
        {"hostEnded from another Mac",
         {controlling},
         msg(M::HostEnded{kG, 2, DragOperation::copy, Point{1, 2}}, B),
         {}},
        {"cancelRequest from the pending destination",
         {withHop},
         msg(M::CancelRequest{kG, DragCancelReason::peerLost}, D),
         cat({cancelHopDeadlines(),
              {send(M::AbortHop{kHop, DragHopRefusal::cancelled}, B),
               send(M::AbortHop{kHop, DragHopRefusal::cancelled}, C), send(M::Terminal{rec, peerLost}, B),
               send(M::Terminal{rec, peerLost}, C), cancel(K::keepaliveTick), E::RetireControlAsOrdinary{kG}},
              cancelAllDeadlines(),
              {feedback(F::Ended{kG, peerLost, false, false}), E::Forget{kG},
               tap(false, false, false, false, false)}})},
        {"cancelRequest from a stranger",
         {controlling},
         msg(M::CancelRequest{kG, DragCancelReason::user}, D),
         {}},
    });
}

TEST(DragGesturePeerMessages, ParticipantSideMessages) {
    // B controls; C is source; A hosts at generation 2.
    const DragGestureRecord held = record(B, C, A, 2, {A, B, C});
    DragGestureNode ghost = nodeFor(held);
    // An abortHop carries the hop ID and a reason but no destination. The D in the expected
    // feedback can therefore only come from this pending hop, whereas a hopNotice names gesture
    // and destination itself and works without one.
    DragGestureNode ghostWithHop = ghost;
    ghostWithHop.pendingHop = pending(D, 3, std::nullopt);
    const DragGestureOutcome user = cancelled(DragCancelReason::user);
    // A terminal ends the gesture even if its record is of generation 1, since the controller's
    // decision doesn't depend on the receiver being up to date. FinishHost still uses 2, the
    // generation held here, because that is the ghost to be closed. There is no Forget in this
    // case: the host stays on with a draining node.
    runPeerMessages({
        {"terminal with an older record still ends it",
         {ghost},
         msg(M::Terminal{record(B, C, C, 1, {A, B, C}), user}, B),
         cat({cancelAllDeadlines(),
              {E::FinishHost{kG, 2, user}, feedback(F::Ended{kG, user, true, false}),
               tap(false, false, false, false, false)}})},
        {"terminal from another Mac", {ghost}, msg(M::Terminal{held, user}, C), {}},
        {"abortHop from the controller",
         {ghostWithHop},
         msg(M::AbortHop{kHop, DragHopRefusal::timeout}, B),
         {feedback(F::HopRefused{D, DragHopRefusal::timeout, kG})}},
        {"abortHop from another Mac", {ghostWithHop}, msg(M::AbortHop{kHop, DragHopRefusal::timeout}, C), {}},
        {"keepalive from the controller", {ghost}, msg(M::Keepalive{kG}, B), {arm(K::participantLiveness)}},
        {"keepalive from another Mac", {ghost}, msg(M::Keepalive{kG}, C), {}},
        {"keepalive for an unknown gesture", {ghost}, msg(M::Keepalive{DragSessionID{9, 9}}, B), {}},
        {"hopNotice on the host",
         {ghost},
         msg(M::HopNotice{kG, D, DragHopRefusal::peerNotReady}, B),
         {feedback(F::HopRefused{D, DragHopRefusal::peerNotReady, kG})}},
        {"hopNotice from another Mac",
         {ghost},
         msg(M::HopNotice{kG, D, DragHopRefusal::peerNotReady}, C),
         {}},
        {"dragActivity is not for the gesture", {ghost}, msg(M::DragActivity{true, 4}, B), {}},
    });
    // A newer record in a terminal replaces the held one; an older one is kept out.
    for (const uint64_t generation : {1u, 3u}) {
        SCOPED_TRACE(generation);
        DragGestureReducer r(A);
        DragGestureNode source = nodeFor(record(B, A, C, 2, {A, B, C}));
        Access::install(r, source);
        const DragGestureRecord sent = record(B, A, C, generation, {A, B, C, D});
        r.handle(msg(M::Terminal{sent, user}, B));
        EXPECT_EQ(r.nodes().at(kG).record, generation > 2 ? sent : source.record);
        // Checked for both generations: refusing the older record must not stop the gesture from
        // ending.
        EXPECT_TRUE(r.nodes().at(kG).draining);
    }
    // An ended gesture's keepalive arms nothing.
    DragGestureNode ended = ghost;
    // Liveness is over once an outcome is set. The same keepalive renews the deadline for the live
    // ghost above; here the row also checks that the draining node stays as it is.
    ended.terminal = user;
    ended.draining = true;
    runPeerMessages({{"keepalive for an ended gesture", {ended}, msg(M::Keepalive{kG}, B), {}}});
}

}  // namespace
