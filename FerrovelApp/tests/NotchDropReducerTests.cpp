/*
 * Drives a reducer through its public calls and compares the state it exposes afterwards, with no
 * window, timer or connection involved. Small helpers bring a reducer to a common starting point,
 * such as an open chooser, running sends or an ended send, and the tests continue from there. A
 * send is addressed by a peer ID paired with an operation number, so tests repeat the numbers that
 * sendingTo handed out. The generation tells one panel session from the next: a reset or a new
 * session raises it, while steps within a session leave it alone. Where a call must be refused,
 * the whole state is compared with a copy taken before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Notch/NotchDropReducer.h"

using namespace ferrovel;

namespace {

using Phase = NotchDropPhase;
using Child = NotchChildState::Kind;

// The first field is the ID, and it is what targets, operation keys and accepted lists refer to;
// that is why expectations below spell out "m-studio" and not the display name.
const NotchPeer studio{"m-studio", "Studio", "laptopcomputer"};
const NotchPeer air{"m-air", "Air", "laptopcomputer"};
const NotchPeer mini{"m-mini", "Mini", "laptopcomputer"};
const DropRoute twoFiles = DropRoute::files(2);

// Children are stored under this pair, so the call that begins a send and later calls about it
// must use the same peer and the same number.
PeerOperationKey operationKey(const NotchPeer& peer, uint64_t operation) {
    return {peer.id, operation};
}

// Both counts are 10 whatever the state, so an outcome expected from such a row comes from its
// state and not from its numbers: a failed row with 10 of 10 still counts as failed.
CrossedDropProgress reducerRow(const std::string& id, DropTransferState state) {
    return {id, id + ".png", 10, 10, state};
}

// A reducer showing the chooser for the peers.
NotchDropReducer choosing(const std::vector<NotchPeer>& peers) {
    NotchDropReducer reducer;
    reducer.reveal(twoFiles, peers);
    // Has to follow reveal, because an approach on a hidden reducer changes nothing and the
    // reducer would then stop at inviting.
    reducer.setApproach(true);
    return reducer;
}

// A reducer sending to each peer in turn, operation IDs 1, 2 ...
NotchDropReducer sendingTo(const std::vector<NotchPeer>& peers) {
    NotchDropReducer reducer = choosing(peers);
    // The target is All even for a single peer, although the layout for one peer offers no All
    // tile.
    reducer.drop(NotchTarget::all(), twoFiles, peers);
    // Numbers follow list order from 1: {studio, air} gives the keys (m-studio, 1) and (m-air, 2).
    // Reordering a test's peers therefore changes the keys it must use.
    for (size_t i = 0; i < peers.size(); ++i)
        reducer.beginChild(operationKey(peers[i], i + 1), 100);
    return reducer;
}

// Ends the send under `key` as `kind`; a cancel is left for cancelChildren.
void endChild(NotchDropReducer& reducer, const PeerOperationKey& operationKey, Child kind) {
    switch (kind) {
        case Child::delivered:
            // One copied receipt is enough to end the child as delivered, without a wait for a
            // receipt beforehand.
            reducer.applyReceipt(WireNotchDropReceipt::copied, operationKey);
            break;
        case Child::failed:
            reducer.failChild(operationKey, "Disk full");
            break;
        case Child::unconfirmed:
            // This end takes two calls: the send is first put into its wait for a receipt, and
            // then that wait runs out.
            reducer.awaitReceipt(operationKey);
            reducer.expireReceipt(operationKey);
            break;
        // cancelChildren takes no key and ends whatever is still live, so calling it here would
        // also end sends the test has not reached yet. After this branch the send is still live.
        default:
            break;
    }
}

}  // namespace

TEST(NotchDropState, TargetLayoutOffersAllOnlyFromTwoPeers) {
    EXPECT_EQ(NotchTargetLayout::from({}), NotchTargetLayout::none());
    EXPECT_EQ(NotchTargetLayout::from({studio}), NotchTargetLayout::single(NotchTarget::peer("m-studio")));
    // All is appended after the peers as a target of its own, so two peers give three tiles. One
    // peer gets the single form, since All would mean the same peer there.
    EXPECT_EQ(NotchTargetLayout::from({studio, air}),
              NotchTargetLayout::tiles(
                  {NotchTarget::peer("m-studio"), NotchTarget::peer("m-air"), NotchTarget::all()}));

    // A reveal derives the layout from its peers in the same way and stops at inviting until the
    // pointer approaches.
    NotchDropReducer reducer;
    reducer.reveal(twoFiles, {studio});
    EXPECT_EQ(reducer.state().phase, Phase::inviting);
    EXPECT_EQ(reducer.state().targetLayout, NotchTargetLayout::single(NotchTarget::peer("m-studio")));
    EXPECT_EQ(reducer.state().route, twoFiles);
}

TEST(NotchDropState, EligiblePeersNeedAConnectionControlAndBulkWhenAsked) {
    const NotchPeer a{"a", "A", "laptopcomputer"}, b{"b", "B", "laptopcomputer"},
        c{"c", "C", "laptopcomputer"}, d{"d", "D", "laptopcomputer"};
    // The flags are connection, control and bulk, in that order. Peer c has both channels but no
    // connection, and d has a connection and bulk but no control, so neither passes either query.
    // Peer b drops out when bulk is asked for, and the result keeps the input order.
    const std::vector<NotchPeerAvailability> list = {
        {a, true, true, true},   // everything
        {b, true, true, false},  // control only
        {c, false, true, true},  // not connected
        {d, true, false, true},  // no control channel
    };
    EXPECT_EQ(NotchPeerAvailability::eligiblePeers(list, false), (std::vector<NotchPeer>{a, b}));
    EXPECT_EQ(NotchPeerAvailability::eligiblePeers(list, true), (std::vector<NotchPeer>{a}));
}

// Settled needs at least one send and none still live. With two sends, the first end changes
// neither answer, and the second turns settled on and busy off together.
TEST(NotchDropState, BusyAndSettledFollowPhaseAndChildren) {
    NotchDropReducer reducer = sendingTo({studio, air});
    EXPECT_TRUE(reducer.state().isBusy());
    EXPECT_FALSE(reducer.state().isSettled());
    endChild(reducer, operationKey(studio, 1), Child::delivered);
    EXPECT_FALSE(reducer.state().isSettled()) << "one send is still live";
    endChild(reducer, operationKey(air, 2), Child::failed);
    EXPECT_TRUE(reducer.state().isSettled());
    EXPECT_FALSE(reducer.state().isBusy());
    EXPECT_FALSE(NotchDropViewState{}.isSettled()) << "no sends at all is not settled";
}

TEST(NotchDropState, PhaseTitlesAreTheCatalogueKeys) {
    std::set<std::string> titles;
    for (const Phase phase : allNotchDropPhases)
        titles.insert(notchDropPhaseTitle(phase));
    // The set drops duplicates, so equal sizes prove that no two phases share a title.
    EXPECT_EQ(titles.size(), allNotchDropPhases.size());
    EXPECT_EQ(notchDropPhaseTitle(Phase::choosing), "Choosing target");
    EXPECT_EQ(notchDropPhaseTitle(Phase::unconfirmed), "Sent — unconfirmed");
    // Receiving is still in progress, while delivered and notice are both resting states; a notice
    // counts as terminal although it need not stand for a finished send.
    EXPECT_FALSE(isTerminal(Phase::receiving));
    EXPECT_TRUE(isTerminal(Phase::delivered));
    EXPECT_TRUE(isTerminal(Phase::notice));
}

// The phase depends on two inputs, the approach and the hovered tile, and either is enough to show
// the chooser. The steps run on one reducer, so their order matters.
TEST(NotchDropReducer, ApproachAndHoverMoveBetweenInvitingAndChoosing) {
    NotchDropReducer reducer;
    reducer.setApproach(true);
    EXPECT_EQ(reducer.state().phase, Phase::hidden) << "nothing to approach while hidden";
    reducer.reveal(twoFiles, {studio, air});
    reducer.setApproach(true);
    EXPECT_EQ(reducer.state().phase, Phase::choosing);
    reducer.hover(NotchTarget::peer("m-air"));
    reducer.setApproach(false);
    EXPECT_EQ(reducer.state().phase, Phase::choosing) << "a hovered tile keeps the chooser";
    // With no tile hovered any more, the same setApproach(false) that was held back above now
    // returns the panel to inviting.
    reducer.hover(std::nullopt);
    reducer.setApproach(false);
    EXPECT_EQ(reducer.state().phase, Phase::inviting);
    reducer.hover(NotchTarget::all());
    EXPECT_EQ(reducer.state().phase, Phase::choosing) << "hovering a tile chooses";
}

// A hover survives a refresh as long as the new layout still offers that target. Once it does not,
// the hover is cleared and not moved to a remaining peer.
TEST(NotchDropReducer, RefreshedPeersDropAHoveredTargetTheyNoLongerOffer) {
    NotchDropReducer reducer = choosing({studio, air});
    reducer.hover(NotchTarget::all());
    // Air is swapped for mini, so the peers differ but their number is still two and the layout
    // still holds All.
    reducer.refreshPeers({studio, mini});
    EXPECT_EQ(reducer.state().hoveredTarget, NotchTarget::all()) << "still two peers: All stays";
    reducer.refreshPeers({studio});
    EXPECT_EQ(reducer.state().hoveredTarget, std::nullopt);
    EXPECT_EQ(reducer.state().targetLayout, NotchTargetLayout::single(NotchTarget::peer("m-studio")));

    // The layout is down to one peer here; the reveal below widens it to two again, and the hover
    // stays because m-studio is among them.
    reducer.hover(NotchTarget::peer("m-studio"));
    reducer.reveal(DropRoute::text("other"), {studio, air});
    EXPECT_EQ(reducer.state().route, twoFiles) << "a reveal while choosing only refreshes the peers";
    EXPECT_EQ(reducer.state().hoveredTarget, NotchTarget::peer("m-studio"));
    EXPECT_EQ(reducer.state().peers, (std::vector<NotchPeer>{studio, air}));
}

// An empty accepted list marks a refused drop. The loop then expects a reset to hidden, and
// otherwise a preparing phase that carries the accepted peers.
TEST(NotchDropReducer, DropChoosesTheMacsOrResets) {
    struct Case {
        const char* what;
        std::optional<NotchTarget> target;
        std::vector<std::string> accepted;
    };
    const Case cases[] = {
        {"All: every peer in list order", NotchTarget::all(), {"m-studio", "m-air", "m-mini"}},
        {"one listed peer", NotchTarget::peer("m-air"), {"m-air"}},
        {"a peer that vanished", NotchTarget::peer("m-gone"), {}},
        {"beside every tile", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotchDropReducer reducer = choosing({studio, air, mini});
        // Read before the drop because a refusal resets the panel and raises the number by one. An
        // accepted drop keeps it: the session begun by the reveal goes on into preparing.
        const uint64_t generation = reducer.state().generation;
        const auto decision = reducer.drop(c.target, twoFiles, {studio, air, mini});
        EXPECT_EQ(decision.acceptedPeerIDs, c.accepted);
        EXPECT_EQ(decision.taken, !c.accepted.empty());
        if (c.accepted.empty()) {
            EXPECT_EQ(reducer.state().phase, Phase::hidden);
            EXPECT_EQ(reducer.state().generation, generation + 1);
        } else {
            EXPECT_EQ(reducer.state().phase, Phase::preparing);
            EXPECT_EQ(reducer.state().acceptedPeerIDs, c.accepted);
            // No hover came before the drop, so the drop itself has to record the target.
            EXPECT_EQ(reducer.state().hoveredTarget, c.target);
            EXPECT_EQ(reducer.state().generation, generation);
        }
    }
}

// Preparing, sending and receiving are the three phases in which the panel already belongs to
// something, and a drop must not disturb any of them.
TEST(NotchDropReducer, DropWhileTheLocalDropOrAnArrivalOwnsThePanelChangesNothing) {
    NotchDropReducer preparing = choosing({studio, air});
    preparing.drop(NotchTarget::all(), twoFiles, {studio, air});
    NotchDropReducer sending = sendingTo({studio});
    NotchDropReducer receiving;
    // A streaming row is enough to open receiving, even without force.
    receiving.applyIncomingRows({reducerRow("a", DropTransferState::streaming)}, false, false);
    for (NotchDropReducer* reducer : {&preparing, &sending, &receiving}) {
        SCOPED_TRACE(notchDropPhaseTitle(reducer->state().phase));
        // A copy and not a reference, so that the comparison after the drop can see a change in
        // the state.
        const NotchDropViewState before = reducer->state();
        // A refused drop returns a decision equal to a default one, which is how a caller can tell
        // it was not taken.
        EXPECT_EQ(reducer->drop(NotchTarget::peer("m-studio"), twoFiles, {studio}),
                  NotchDropReducer::DropDecision{});
        EXPECT_EQ(reducer->state(), before);
    }
}

// A drop may arrive without a reveal, either over a finished outcome or on a hidden panel. It then
// has to do the reveal's work as well: take the route and peers and build the layout.
TEST(NotchDropReducer, DropFromHiddenOrAnOutcomeStartsAFreshSession) {
    NotchDropReducer reducer = sendingTo({studio});
    endChild(reducer, operationKey(studio, 1), Child::delivered);
    ASSERT_EQ(reducer.state().phase, Phase::delivered);
    const uint64_t generation = reducer.state().generation;
    const DropRoute text = DropRoute::text("hello");
    const auto decision = reducer.drop(NotchTarget::peer("m-air"), text, {studio, air});
    EXPECT_TRUE(decision.taken);
    EXPECT_EQ(reducer.state().phase, Phase::preparing);
    // The exact step is left open; what counts is that a dismissal holding the old number no
    // longer matches the new session.
    EXPECT_GT(reducer.state().generation, generation);
    EXPECT_EQ(reducer.state().route, text);
    // The delivered child of the old session must be gone, or it would be counted among the new
    // session's sends when they settle.
    EXPECT_TRUE(reducer.state().children.empty());
    EXPECT_EQ(reducer.state().targetLayout, NotchTargetLayout::from({studio, air}));

    // A new reducer starts at generation 0, so its first session is number 1.
    NotchDropReducer fresh;
    EXPECT_TRUE(fresh.drop(NotchTarget::peer("m-studio"), text, {studio}).taken);
    EXPECT_EQ(fresh.state().generation, 1u);
}

// The reveal knew no peers. The target is judged by the list handed to the drop, which also
// becomes the state's list; judged by the empty one, m-air would count as vanished and the drop
// would be refused.
TEST(NotchDropReducer, DropWhileInvitingWithoutPeersTakesTheGivenOnes) {
    NotchDropReducer reducer;
    reducer.reveal(twoFiles, {});
    const auto decision = reducer.drop(NotchTarget::peer("m-air"), twoFiles, {air});
    EXPECT_EQ(decision.acceptedPeerIDs, std::vector<std::string>{"m-air"});
    EXPECT_EQ(reducer.state().peers, std::vector<NotchPeer>{air});
}

// The first end of a send is final. A late rejected receipt, which would fail a live send, must
// not spoil a delivered one, and an unconfirmed send is not revised after its wait has run out.
TEST(NotchDropReducer, ReceiptForAnEndedSendChangesNothing) {
    for (const Child ended : {Child::delivered, Child::failed, Child::unconfirmed, Child::canceled}) {
        SCOPED_TRACE(static_cast<int>(ended));
        // The second peer keeps the session unsettled in the cases other than canceled, so the
        // late receipts also meet a phase that could still move.
        NotchDropReducer reducer = sendingTo({studio, air});
        endChild(reducer, operationKey(studio, 1), ended);
        // endChild leaves a cancel undone, so it happens here, and it ends the send to air as
        // well.
        if (ended == Child::canceled)
            reducer.cancelChildren();
        const NotchDropViewState before = reducer.state();
        reducer.applyReceipt(WireNotchDropReceipt::opened, operationKey(studio, 1));
        reducer.applyReceipt(WireNotchDropReceipt::rejected, operationKey(studio, 1));
        EXPECT_EQ(reducer.state(), before);
    }
    NotchDropReducer reducer = sendingTo({studio});
    const NotchDropViewState before = reducer.state();
    // Neither the peer nor the number 9 belongs to a send of this reducer, and the running send to
    // studio must not be touched in their place.
    reducer.applyReceipt(WireNotchDropReceipt::delivered, operationKey(air, 9));
    EXPECT_EQ(reducer.state(), before) << "a receipt for no send of ours";
}

TEST(NotchDropReducer, RejectedReceiptFailsALiveSend) {
    NotchDropReducer reducer = sendingTo({studio});
    // The receipt meets a send that already waits for one, whereas endChild applies its receipt to
    // a send that is still sending. Both count as live.
    reducer.awaitReceipt(operationKey(studio, 1));
    reducer.applyReceipt(WireNotchDropReceipt::rejected, operationKey(studio, 1));
    EXPECT_EQ(reducer.state().children.at(operationKey(studio, 1)), NotchChildState::failed("Rejected"));
    EXPECT_EQ(reducer.state().phase, Phase::failed);
}

// Two equal ends give their own phase. One delivery beside another kind of end gives partially
// delivered, and a mix without a delivery gives failed, even for unconfirmed with canceled, where
// no send has failed by itself.
TEST(NotchDropReducer, SettledPhaseFollowsHowEverySendEnded) {
    struct Case {
        std::vector<Child> ends;
        Phase expected;
    };
    const Case cases[] = {
        {{Child::delivered, Child::delivered}, Phase::delivered},
        {{Child::delivered, Child::unconfirmed}, Phase::partiallyDelivered},
        {{Child::delivered, Child::canceled}, Phase::partiallyDelivered},
        {{Child::unconfirmed, Child::canceled}, Phase::failed},
        {{Child::failed, Child::unconfirmed}, Phase::failed},
        {{Child::canceled, Child::canceled}, Phase::canceled},
        {{Child::unconfirmed, Child::unconfirmed}, Phase::unconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(notchDropPhaseTitle(c.expected) + " from ends " + std::to_string(int(c.ends[0])) + ", " +
                     std::to_string(int(c.ends[1])));
        NotchDropReducer reducer = sendingTo({studio, air});
        endChild(reducer, operationKey(studio, 1), c.ends[0]);
        endChild(reducer, operationKey(air, 2), c.ends[1]);
        // Ends the sends that endChild left live for the canceled cases. In the other cases both
        // sends have ended by now, and the call must not change the phase they settled on.
        reducer.cancelChildren();
        EXPECT_EQ(reducer.state().phase, c.expected);
        // Holds for the failed case too: the reason "Disk full" belongs to the child and is not
        // copied to the panel's message.
        EXPECT_EQ(reducer.state().message, std::nullopt);
    }
}

TEST(NotchDropReducer, SettlePhaseWaitsForEveryLiveSend) {
    NotchDropReducer reducer = sendingTo({studio, air});
    endChild(reducer, operationKey(studio, 1), Child::delivered);
    // Waiting for a receipt still counts as live, so one delivered and one waiting send leave the
    // phase at sending.
    reducer.awaitReceipt(operationKey(air, 2));
    EXPECT_FALSE(reducer.settlePhase());
    EXPECT_EQ(reducer.state().phase, Phase::sending);
    // With no sends there is nothing to settle, and the answer is false; an empty set must not
    // pass as "all ended".
    NotchDropReducer none;
    EXPECT_FALSE(none.settlePhase());
}

// The three sends cover the possible effects of a disconnect: a live send of that peer fails, a
// live send of another peer goes on, and an ended send keeps its result.
TEST(NotchDropReducer, DisconnectFailsOnlyThatMacsLiveSends) {
    NotchDropReducer reducer = sendingTo({studio, air, mini});
    endChild(reducer, operationKey(mini, 3), Child::delivered);
    reducer.peerDisconnected("m-studio");
    reducer.peerDisconnected("m-mini");
    EXPECT_EQ(reducer.state().children.at(operationKey(studio, 1)), NotchChildState::failed("Disconnected"));
    EXPECT_EQ(reducer.state().children.at(operationKey(air, 2)).kind, Child::sending);
    EXPECT_EQ(reducer.state().children.at(operationKey(mini, 3)).kind, Child::delivered)
        << "an ended send stays";
    // One send has failed and one is delivered, but the one to air is live and holds back the
    // outcome.
    EXPECT_EQ(reducer.state().phase, Phase::sending);
}

TEST(NotchDropReducer, CancelReturnsTheLiveSendsOnly) {
    NotchDropReducer reducer = sendingTo({studio, air, mini});
    endChild(reducer, operationKey(air, 2), Child::delivered);
    reducer.awaitReceipt(operationKey(mini, 3));
    // The order is part of the comparison. m-mini comes before m-studio although its operation
    // number is higher, 3 against 1, which fits keys sorted by peer ID first.
    EXPECT_EQ(reducer.cancelChildren(),
              (std::vector<PeerOperationKey>{operationKey(mini, 3), operationKey(studio, 1)}));
    EXPECT_EQ(reducer.state().phase, Phase::partiallyDelivered);
    // The second call finds nothing live, so a caller acting on the returned keys gets each of
    // them once.
    EXPECT_TRUE(reducer.cancelChildren().empty());
}

TEST(NotchDropReducer, FailedPreparationKeepsTheSession) {
    NotchDropReducer reducer = choosing({studio, air});
    reducer.drop(NotchTarget::all(), twoFiles, {studio, air});
    const uint64_t generation = reducer.state().generation;
    // No send has begun at this point, so the failed phase comes from this call and not from
    // children that settled.
    reducer.failPreparation();
    EXPECT_EQ(reducer.state().phase, Phase::failed);
    EXPECT_EQ(reducer.state().message, "Couldn't prepare the drop");
    // The session goes on into its failure, so a dismissal that holds this generation still
    // matches.
    EXPECT_EQ(reducer.state().generation, generation);
    EXPECT_EQ(reducer.state().route, twoFiles);
    EXPECT_EQ(reducer.state().peers.size(), 2u);
}

TEST(NotchDropReducer, IncomingRowsTable) {
    using S = DropTransferState;
    struct Case {
        const char* what;
        std::vector<CrossedDropProgress> rows;
        // Lets rows that have all finished open a hidden panel. Without it a streaming row is
        // needed, as the first two cases show.
        bool force;
        // Decides what finished rows turn into: {complete, failed} stays listed under receiving
        // while this is false, and becomes partially delivered once it is true.
        bool landed;
        Phase phase;
        // How many rows the state still lists afterwards; an outcome clears the list, hence 0 for
        // the landed cases.
        size_t listed;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"a streaming row opens receiving",
         {reducerRow("a", S::streaming), reducerRow("b", S::complete)},
         false,
         false,
         Phase::receiving,
         2,
         std::nullopt},
        {"finished rows, not forced: stays hidden",
         {reducerRow("a", S::complete)},
         false,
         true,
         Phase::hidden,
         0,
         std::nullopt},
        {"finished rows not landed stay listed",
         {reducerRow("a", S::complete), reducerRow("b", S::failed)},
         true,
         false,
         Phase::receiving,
         2,
         std::nullopt},
        {"landed, all complete",
         {reducerRow("a", S::complete), reducerRow("b", S::complete)},
         true,
         true,
         Phase::received,
         0,
         std::nullopt},
        {"landed, some complete",
         {reducerRow("a", S::complete), reducerRow("b", S::failed)},
         true,
         true,
         Phase::partiallyDelivered,
         0,
         std::nullopt},
        {"landed, none complete",
         {reducerRow("a", S::failed)},
         true,
         true,
         Phase::failed,
         0,
         "Nothing was received"},
        {"nothing at all", {}, true, true, Phase::hidden, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotchDropReducer reducer;
        reducer.applyIncomingRows(c.rows, c.force, c.landed);
        EXPECT_EQ(reducer.state().phase, c.phase);
        EXPECT_EQ(reducer.state().incoming.size(), c.listed);
        EXPECT_EQ(reducer.state().message, c.message);
        // A case that ends hidden never opened a session, so the number stays 0. The others open
        // one session, including those that go straight to an outcome.
        EXPECT_EQ(reducer.state().generation, c.phase == Phase::hidden ? 0u : 1u);
    }
}

TEST(NotchDropReducer, IncomingRowsFollowTheArrivalAndYieldToALocalDrop) {
    NotchDropReducer reducer;
    reducer.applyIncomingRows({reducerRow("a", DropTransferState::streaming)}, false, false);
    // On a hidden panel a finished row without force would be ignored. Here the arrival already
    // owns the panel, so the row is taken.
    reducer.applyIncomingRows({reducerRow("a", DropTransferState::complete)}, false, false);
    EXPECT_EQ(reducer.state().phase, Phase::receiving) << "updates continue without force";
    EXPECT_EQ(reducer.state().generation, 1u) << "an update keeps the session";
    // An empty list ends the arrival, and hiding the panel is a reset, so the generation goes from
    // 1 to 2.
    reducer.applyIncomingRows({}, false, false);
    EXPECT_EQ(reducer.state().phase, Phase::hidden);
    EXPECT_EQ(reducer.state().generation, 2u);

    NotchDropReducer sending = sendingTo({studio});
    const NotchDropViewState before = sending.state();
    // Force opens a hidden panel but does not take one away from a running send.
    sending.applyIncomingRows({reducerRow("a", DropTransferState::streaming)}, true, false);
    EXPECT_EQ(sending.state(), before);

    NotchDropReducer choosingPanel = choosing({studio});
    // Unlike a send, an open chooser gives way, and its route is cleared because it belonged to
    // the local drag.
    choosingPanel.applyIncomingRows({reducerRow("a", DropTransferState::streaming)}, false, false);
    EXPECT_EQ(choosingPanel.state().phase, Phase::receiving) << "an arrival replaces an invitation";
    EXPECT_EQ(choosingPanel.state().route, std::nullopt);
}

TEST(NotchDropReducer, CancelIncomingOnlyWhileReceiving) {
    NotchDropReducer reducer;
    reducer.cancelIncoming();
    EXPECT_EQ(reducer.state().phase, Phase::hidden);
    // Landed is true, yet the row still streams, so the panel is receiving and not at an outcome,
    // and there is something to cancel.
    reducer.applyIncomingRows({reducerRow("a", DropTransferState::streaming)}, false, true);
    reducer.cancelIncoming();
    EXPECT_EQ(reducer.state().phase, Phase::canceled);
    EXPECT_TRUE(reducer.state().incoming.empty());
    // Cancelling ends the arrival within its session, so the number from the opening stays.
    EXPECT_EQ(reducer.state().generation, 1u);
}

TEST(NotchDropReducer, CrossedDropEndShowsTheOutcomeLine) {
    using Reason = CrossedDropEnd::Reason;
    struct Case {
        Reason reason;
        // The count includes the named file, so 3 reads as "and 2 more". Both 1 and 0 give the
        // bare name, which keeps a zero or negative remainder out of the line. A notice uses
        // neither the name nor the count.
        int64_t fileCount;
        Phase phase;
        const char* message;
    };
    const Case cases[] = {
        {Reason::transferFailed(), 3, Phase::failed, "a.png and 2 more — the transfer didn't finish"},
        {Reason::transferFailed(), 1, Phase::failed, "a.png — the transfer didn't finish"},
        {Reason::transferFailed(), 0, Phase::failed, "a.png — the transfer didn't finish"},
        {Reason::cancelledByUser(), 2, Phase::canceled, "a.png and 1 more — canceled"},
        {Reason::nothingAccepted(), 1, Phase::failed, "a.png — nothing here accepted it"},
        {Reason::notice("Dropped on Studio"), 0, Phase::notice, "Dropped on Studio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        NotchDropReducer reducer;
        reducer.showCrossedDropEnd({c.reason, "a.png", c.fileCount, std::nullopt});
        EXPECT_EQ(reducer.state().phase, c.phase);
        EXPECT_EQ(reducer.state().message, c.message);
        EXPECT_EQ(reducer.state().generation, 1u);
    }
}

TEST(NotchDropReducer, CrossedDropEndKeepsASessionAndIgnoresARepeat) {
    // "%1" is a place marker for Qt's QString::arg, so a name holding it would be altered if a
    // later arg call ran over it.
    const CrossedDropEnd failed{CrossedDropEnd::Reason::transferFailed(), "%1 odd", 1, std::nullopt};
    NotchDropReducer reducer;
    reducer.showCrossedDropEnd(failed);
    EXPECT_EQ(reducer.state().message, "%1 odd — the transfer didn't finish") << "a name is shown as it is";
    const NotchDropViewState shown = reducer.state();
    reducer.showCrossedDropEnd(failed);
    EXPECT_EQ(reducer.state(), shown) << "the same end again keeps the generation";

    NotchDropReducer local = choosing({studio});
    const NotchDropViewState before = local.state();
    local.showCrossedDropEnd(failed);
    EXPECT_EQ(local.state(), before) << "a local drag owns the panel";

    // An end replaces a running arrival and clears its rows, in contrast to the chooser above,
    // which keeps the panel.
    NotchDropReducer receiving;
    receiving.applyIncomingRows({reducerRow("a", DropTransferState::streaming)}, false, false);
    receiving.showCrossedDropEnd(failed);
    EXPECT_EQ(receiving.state().phase, Phase::failed);
    EXPECT_TRUE(receiving.state().incoming.empty());
}

TEST(NotchDropReducer, DismissalsMatchTheirGenerationAndPhase) {
    NotchDropReducer reducer = sendingTo({studio});
    reducer.failChild(operationKey(studio, 1), "Disk full");
    const uint64_t generation = reducer.state().generation;
    reducer.dismissNotice();
    EXPECT_EQ(reducer.state().phase, Phase::failed) << "not a notice";
    // Off by one stands for a dismissal meant for another session; it must report false and leave
    // the failure on display.
    EXPECT_FALSE(reducer.dismiss(generation + 1));
    reducer.dismissFailure(generation + 1);
    EXPECT_EQ(reducer.state().phase, Phase::failed);
    reducer.dismissFailure(generation);
    EXPECT_EQ(reducer.state().phase, Phase::hidden);
    // The dismissal is itself a reset, so repeating it with the old number would no longer match.
    EXPECT_EQ(reducer.state().generation, generation + 1);

    NotchDropReducer live = sendingTo({studio});
    EXPECT_FALSE(live.dismiss(live.state().generation)) << "sending is not dismissed";

    NotchDropReducer notice;
    notice.showCrossedDropEnd({CrossedDropEnd::Reason::notice("Copied"), "", 0, std::nullopt});
    EXPECT_TRUE(notice.dismiss(notice.state().generation));
    notice.showCrossedDropEnd({CrossedDropEnd::Reason::notice("Copied"), "", 0, std::nullopt});
    // This call takes no generation; the phase alone decides, as the refused call on a failure
    // above shows.
    notice.dismissNotice();
    EXPECT_EQ(notice.state().phase, Phase::hidden);
}

// The description gives a count, an image type or a byte length and leaves out paths, links and
// the text itself.
TEST(DropRoute, DescriptionNamesTheKindAndSizeOnly) {
    EXPECT_EQ(DropRoute::files(3).description(), "files(count: 3)");
    EXPECT_EQ(DropRoute::promises(1).description(), "promises(count: 1)");
    EXPECT_EQ(DropRoute::image("public.png").description(), "image(public.png)");
    EXPECT_EQ(DropRoute::links({"https://a.example", "https://b.example"}).description(), "links(count: 2)");
    // The length is in UTF-8 bytes, not characters: "é" takes two, so five characters give 6.
    EXPECT_EQ(DropRoute::text("héllo").description(), "text(bytes: 6)");
}
