/*
 * Feeds seam inputs to a single reducer for A, then compares the full effect list and the state
 * left behind. Nodes are mostly installed through Access rather than built up from earlier
 * messages, so a test starts from the exact record and pending hop it needs. Effect lists are
 * compared in order, so a reordered send or deadline fails just like a missing one. Where a seam
 * must change nothing, the whole reducer is compared with a copy taken just before the call.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/tests/DragGestureTestSupport.h"

using namespace drag_test;

namespace {

// Differs from kG {0, 10}, so the ID in an expected effect tells whether the seam opened a new
// gesture or continued an installed one.
const DragSessionID kNew{5, 5};

// Every seam offers kNew and kHop, but a gesture that is continued keeps its own ID; kNew is taken
// up only when there is none to continue.
I seamInput(const MachineID& from, const MachineID& to, DragGestureFacts facts, uint64_t token = kToken) {
    return I::Seam{token, from, to, kEntry, 3, kNew, kHop, std::move(facts)};
}

// The same set fills both arguments, so each linked peer can also take drag gestures. Tests that
// need a peer with the link alone build the facts themselves.
DragGestureFacts linked(std::set<MachineID> peers) {
    return DragGestureFacts(peers, peers);
}

// B controls a drag on C (generation 0); its hop toward D is pending; A takes part.
DragGestureNode foreignHop() {
    // The explicit nullopt below matters: pending() would otherwise fill in kToken, the token that
    // the seams of these tests carry by default.
    DragGestureNode node = nodeFor(record(B, C, C, 0, {A, B, C}, DragSessionID{0, 1}));
    node.pendingHop = pending(D, 1, std::nullopt);
    return node;
}

TEST(DragGestureSeam, SameMacOrOwnHopOnlyRollsBack) {
    DragGestureReducer r(A);
    Access::install(r, foreignHop());
    // C is remembered beforehand so that a reset of this memory would show up in the comparison;
    // clearing an already empty memory would go unnoticed.
    Access::setBusySeamAnnouncedTo(r, C);
    const DragGestureReducer before = r;
    EXPECT_EQ(r.handle(seamInput(A, A, linked({B, C, D}))), (Effects{E::RollbackHop{kToken}}));
    EXPECT_EQ(r, before) << "the announcement memory is untouched too";

    DragGestureReducer own(A);
    DragGestureNode node = nodeFor(record(A, A, A, 0, {A}));
    node.pendingHop = pending(B, 1);
    Access::install(own, node);
    const DragGestureReducer ownBefore = own;
    // The pending hop holds token 41 and this seam 77, so the expected 77 proves that the new seam
    // is rolled back and not the hop under way.
    EXPECT_EQ(own.handle(seamInput(A, C, linked({B, C}), 77)), (Effects{E::RollbackHop{77}}));
    EXPECT_EQ(own, ownBefore);
}

TEST(DragGestureSeam, BoundaryHeldByAnotherDragIsShownOncePerDestination) {
    DragGestureReducer r(A);
    Access::install(r, foreignHop());
    const Effects announce = {E::RollbackHop{kToken},
                              feedback(F::HopRefused{B, DragHopRefusal::boundaryHeldByAnotherDrag, kNew})};
    EXPECT_EQ(r.handle(seamInput(A, B, linked({B, C}))), announce);
    EXPECT_EQ(r.busySeamAnnouncedTo(), B);
    // B is already remembered, so the repeat drops the feedback. The rollback still has to come,
    // because each seam carries a token that must be answered.
    EXPECT_EQ(r.handle(seamInput(A, B, linked({B, C}))), (Effects{E::RollbackHop{kToken}}));
    EXPECT_EQ(r.handle(seamInput(A, D, linked({B, C}))),
              (Effects{E::RollbackHop{kToken},
                       feedback(F::HopRefused{D, DragHopRefusal::boundaryHeldByAnotherDrag, kNew})}));

    // The foreign hop ends; the next seam clears the memory, so a later busy seam announces again.
    Access::node(r, DragSessionID{0, 1}).pendingHop.reset();
    // With no foreign hop in the way, the seam is judged by its facts again. none() leaves B
    // unlinked, so the reason changes to peerLost.
    EXPECT_EQ(r.handle(seamInput(A, B, DragGestureFacts::none())),
              (Effects{E::RollbackHop{kToken}, feedback(F::HopRefused{B, DragHopRefusal::peerLost, kNew})}));
    EXPECT_FALSE(r.busySeamAnnouncedTo());
    Access::node(r, DragSessionID{0, 1}).pendingHop = foreignHop().pendingHop;
    EXPECT_EQ(r.handle(seamInput(A, B, linked({B, C}))), announce);
}

TEST(DragGestureSeam, NewDragOnThisMac) {
    DragGestureReducer r(A);
    // A is the only participant, so there is nobody to send PrepareHop to. The reducer issues a
    // Probe for the new gesture instead, and the hop stays pending.
    EXPECT_EQ(r.handle(seamInput(A, B, linked({B}))),
              (Effects{E::Probe{kNew}, arm(K::hopPrepare, kNew), arm(K::keepaliveTick, kNew),
                       feedback(F::WaitingAtSeam{B, kNew, A}), tap(true, true, false, true, true)}));
    const DragGestureNode& node = r.nodes().at(kNew);
    EXPECT_EQ(node.record, DragGestureRecord(kNew, A, A));
    // pending() sets captured only for generations above 1, so it is false here. freshGesture is
    // not covered by the helper and is set by hand.
    DragGestureNode::PendingHop expected = pending(B, 1, kToken);
    expected.freshGesture = true;
    EXPECT_EQ(node.pendingHop, expected);
    EXPECT_TRUE(node.keepaliveArmed);
}

TEST(DragGestureSeam, NewDragOnARemoteOriginOnlyAnnouncesTheHop) {
    DragGestureReducer r(A);
    // B is linked but not gesture-capable, and the hop still goes ahead: that ability is demanded
    // of the destination C, not of the Mac the drag starts on.
    DragGestureFacts facts({B, C}, {C});
    EXPECT_EQ(r.handle(seamInput(B, C, facts)),
              (Effects{send(M::PrepareHop{kHop, DragGestureRecord(kNew, A, B), C}, B),
                       arm(K::hopPrepare, kNew), arm(K::keepaliveTick, kNew),
                       feedback(F::WaitingAtSeam{C, kNew, B}), tap(true, true, false, true, true)}));
    const auto& hop = *r.nodes().at(kNew).pendingHop;
    EXPECT_FALSE(hop.sourceAcked || hop.hostAcked || hop.captured);
}

TEST(DragGestureSeam, HoppedGestureOnItsControllingSourceLaunchesInTheSameTurn) {
    DragGestureReducer r(A);
    DragGestureNode node = nodeFor(record(A, A, A, 2, {A, B, C}));
    // The launch message carries the manifest, so it must be in place before the seam for the hop
    // to launch in the same turn.
    node.manifest = manifest(A);
    node.keepaliveArmed = true;
    Access::install(r, node);
    const DragGestureRecord rec = node.record;
    // Source, host and controller are all A, so no remote answer is awaited: the prepare deadline
    // is armed and cancelled within one list. Both B and C get PrepareHop as participants, but
    // only the destination B gets LaunchHop.
    EXPECT_EQ(r.handle(seamInput(A, B, linked({B, C}))),
              (Effects{send(M::PrepareHop{kHop, rec, B}, B), send(M::PrepareHop{kHop, rec, B}, C),
                       arm(K::hopPrepare), feedback(F::WaitingAtSeam{B, kG, A}), cancel(K::hopPrepare),
                       arm(K::hopLaunch), send(M::LaunchHop{kHop, rec, manifest(A), kEntry}, B),
                       tap(true, true, true, true, true)}));
    const auto& hop = *r.nodes().at(kG).pendingHop;
    EXPECT_TRUE(hop.sourceAcked && hop.hostAcked && hop.captured && hop.launched);
    EXPECT_FALSE(hop.freshGesture);
}

TEST(DragGestureSeam, SeamBackOntoTheControllerNeedsNoFactsAboutIt) {
    DragGestureReducer r(A);
    // Controller A, source B and host C are three different Macs. Both remote ones must answer
    // PrepareHop, so the expected effects stop at waiting and hold no launch.
    DragGestureNode node = nodeFor(record(A, B, C, 1, {A, B, C}));
    node.manifest = manifest();
    node.keepaliveArmed = true;
    Access::install(r, node);
    const DragGestureRecord rec = node.record;
    // Links to B and C only: A itself is in no fact set, and nothing is gesture-capable.
    EXPECT_EQ(r.handle(seamInput(C, A, DragGestureFacts({B, C}, {}))),
              (Effects{send(M::PrepareHop{kHop, rec, A}, B), send(M::PrepareHop{kHop, rec, A}, C),
                       arm(K::hopPrepare), feedback(F::WaitingAtSeam{A, kG, C}),
                       tap(true, true, false, true, true)}));
}

TEST(DragGestureSeam, Refusals) {
    struct Row {
        const char* name;
        std::vector<DragGestureNode> nodes;
        MachineID from;
        MachineID to;
        DragGestureFacts facts;
        Effects expected;
    };
    // A, B and fourteen made-up names give 16 participants; a hop to C would need a 17th and is
    // refused.
    std::vector<MachineID> sixteen = {A, B};
    for (int i = 0; i < 14; ++i)
        sixteen.push_back(MachineID("mac-x" + std::to_string(i)));
    // Every participant and C are linked and capable, which leaves the full list as the only
    // possible ground for refusal.
    std::set<MachineID> all(sixteen.begin(), sixteen.end());
    all.insert(C);
    DragGestureNode full = nodeFor(record(A, A, A, 3, sixteen));
    full.keepaliveArmed = true;
    const DragGestureNode onB = nodeFor(record(A, B, B, 0, {A, B}));
    // The source C is missing from the links while the destination B is present, so the refusal
    // has to name C and not B.
    const DragGestureNode unlinkedSource = nodeFor(record(A, C, A, 1, {A, C}));
    const E rollback = E::RollbackHop{kToken};
    auto shown = [](const MachineID& peer, DragHopRefusal reason, const DragSessionID& g) {
        return feedback(F::HopRefused{peer, reason, g});
    };
    // The refusal goes to where the drag is shown: a HopNotice to B while B is linked, otherwise
    // feedback on A that names the unreachable B.
    const std::vector<Row> rows = {
        {"destination not linked",
         {},
         A,
         B,
         DragGestureFacts::none(),
         {rollback, shown(B, DragHopRefusal::peerLost, kNew)}},
        {"destination not negotiated",
         {},
         A,
         B,
         DragGestureFacts({B}, {B}, std::set<MachineID>{}),
         {rollback, shown(B, DragHopRefusal::peerNotReady, kNew)}},
        {"destination without drag gestures",
         {},
         A,
         B,
         DragGestureFacts({B}, {}),
         {rollback, shown(B, DragHopRefusal::unsupportedPeer, kNew)}},
        {"participant list full",
         {full},
         A,
         C,
         DragGestureFacts(all, all),
         {rollback, shown(C, DragHopRefusal::participantsFull, kG)}},
        {"another participant not linked is named",
         {unlinkedSource},
         A,
         B,
         linked({B}),
         {rollback, shown(C, DragHopRefusal::peerLost, kG)}},
        {"new drag on an unlinked Mac",
         {},
         B,
         C,
         linked({C}),
         {rollback, shown(B, DragHopRefusal::peerLost, kNew)}},
        {"drag on a linked remote host is told there",
         {onB},
         B,
         C,
         linked({B}),
         {rollback, send(M::HopNotice{kG, C, DragHopRefusal::peerLost}, B)}},
        {"drag on a linked remote host, unsupported destination",
         {onB},
         B,
         C,
         DragGestureFacts({B, C}, {B}),
         {rollback, send(M::HopNotice{kG, C, DragHopRefusal::unsupportedPeer}, B)}},
        {"drag on an unlinked remote host is shown here",
         {onB},
         B,
         C,
         linked({C}),
         {rollback, shown(B, DragHopRefusal::peerLost, kG)}},
    };
    // Rows without nodes expect kNew in the refusal, rows with a node expect kG. A fresh reducer
    // for each row keeps nodes from leaking into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DragGestureReducer r(A);
        for (const DragGestureNode& node : row.nodes)
            Access::install(r, node);
        const DragGestureReducer before = r;
        EXPECT_EQ(r.handle(seamInput(row.from, row.to, row.facts)), row.expected);
        EXPECT_EQ(r, before) << "a refused seam changes nothing";
    }
}

TEST(DragGestureSeam, KeepaliveTickIsArmedOncePerGesture) {
    DragGestureReducer r(A);
    Access::install(r, nodeFor(record(A, B, B, 0, {A, B})));
    const DragGestureRecord rec = r.nodes().at(kG).record;
    EXPECT_EQ(r.handle(seamInput(B, C, linked({B, C}))),
              (Effects{send(M::PrepareHop{kHop, rec, C}, B), arm(K::hopPrepare), arm(K::keepaliveTick),
                       feedback(F::WaitingAtSeam{C, kG, B}), tap(true, true, false, true, true)}));
    // The timeout cancels all three hop deadlines, although only hopPrepare was armed, and leaves
    // the keepalive tick running. That is why the second seam arms hopPrepare alone.
    EXPECT_EQ(
        r.handle(I::Deadline{kG, K::hopPrepare}),
        cat({{E::RollbackHop{kToken}},
             cancelHopDeadlines(),
             {send(M::AbortHop{kHop, DragHopRefusal::timeout}, B), tap(true, false, false, true, true)}}));
    EXPECT_EQ(r.handle(seamInput(B, C, linked({B, C}), 8)),
              (Effects{send(M::PrepareHop{kHop, rec, C}, B), arm(K::hopPrepare),
                       feedback(F::WaitingAtSeam{C, kG, B}), tap(true, true, false, true, true)}));
}

TEST(DragGestureSeam, ReleasedGestureIsNotReused) {
    DragGestureReducer r(A);
    DragGestureNode released = nodeFor(record(A, A, A, 0, {A}));
    // Without this flag the node would fit the seam, since A controls and hosts it. A released
    // gesture must stay as it is while a new one takes the hop.
    released.primaryButtonReleased = true;
    Access::install(r, released);
    const Effects effects = r.handle(seamInput(A, B, linked({B})));
    // Must be an ASSERT: calling front() on an empty list is undefined behaviour.
    ASSERT_FALSE(effects.empty());
    EXPECT_EQ(effects.front(), E(E::Probe{kNew}));
    EXPECT_TRUE(r.nodes().at(kNew).pendingHop);
    EXPECT_FALSE(r.nodes().at(kG).pendingHop);
}

}  // namespace
