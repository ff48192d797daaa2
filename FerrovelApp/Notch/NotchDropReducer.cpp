/*
 * Moves the drop panel through its phases as drags, sends, receipts and arriving rows are
 * reported. A local drop goes from inviting or choosing through drop() to preparing, and
 * beginChild() takes it on to sending. Whatever ends a child then calls settlePhase(), which picks
 * the outcome phase from all the children together. Arriving drops take their own path through
 * applyIncomingRows() and are turned away while a local drop is preparing or sending. reset()
 * raises the generation, so a dismiss timer started for an earlier state no longer matches.
 */
#include "FerrovelApp/Notch/NotchDropReducer.h"

#include <algorithm>
#include <utility>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {

constexpr const char* reducerContext = "NotchDropReducer";

bool invitesOrChooses(NotchDropPhase phase) {
    return phase == NotchDropPhase::inviting || phase == NotchDropPhase::choosing;
}

bool ownedByLocalDrop(NotchDropPhase phase) {
    return phase == NotchDropPhase::preparing || phase == NotchDropPhase::sending;
}

// The targets a hover may rest on. One peer gives one target; three peers give four, as the target
// for all is added from two peers up.
std::vector<NotchTarget> offeredTargets(const std::vector<NotchPeer>& peers) {
    std::vector<NotchTarget> targets;
    for (const auto& peer : peers)
        targets.push_back(NotchTarget::peer(peer.id));
    if (peers.size() >= 2)
        targets.push_back(NotchTarget::all());
    return targets;
}

bool anyStreaming(const std::vector<CrossedDropProgress>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const CrossedDropProgress& row) {
        return row.state == DropTransferState::streaming;
    });
}

}  // namespace

std::string crossedDropEndMessage(const CrossedDropEnd& end) {
    using Kind = CrossedDropEnd::Reason::Kind;
    if (end.reason.kind == Kind::notice)
        return end.reason.text;
    const QString name = QString::fromStdString(end.name);
    const bool several = end.fileCount >= 2;
    // Three files labelled by a.png give 2 here and "a.png and 2 more — canceled" below. The
    // number enters the text only when several holds.
    const QString more = QString::number(static_cast<qlonglong>(end.fileCount - 1));
    QString message;
    switch (end.reason.kind) {
        case Kind::cancelledByUser:
            message = several ? localized(reducerContext, "%1 and %2 more — canceled", name, more)
                              : localized(reducerContext, "%1 — canceled", name);
            break;
        case Kind::transferFailed:
            message =
                several ? localized(reducerContext, "%1 and %2 more — the transfer didn't finish", name, more)
                        : localized(reducerContext, "%1 — the transfer didn't finish", name);
            break;
        case Kind::nothingAccepted:
            message = several
                          ? localized(reducerContext, "%1 and %2 more — nothing here accepted it", name, more)
                          : localized(reducerContext, "%1 — nothing here accepted it", name);
            break;
        case Kind::notice:
            break;
    }
    return message.toStdString();
}

void NotchDropReducer::reset() {
    // Read before the assignment below wipes it. A state at generation 4 becomes a fresh one at 5,
    // and a timer holding 4 then fails the check in dismiss().
    const uint64_t next = state_.generation + 1;
    state_ = NotchDropViewState{};
    state_.generation = next;
}

// Only a hidden panel takes the route. While inviting or choosing, a repeated call updates the
// peers and keeps the route first given; in other phases it does nothing, so a running send or an
// outcome stays.
void NotchDropReducer::reveal(const DropRoute& route, const std::vector<NotchPeer>& peers) {
    if (state_.phase == NotchDropPhase::hidden) {
        reset();
        state_.phase = NotchDropPhase::inviting;
        state_.route = route;
        state_.peers = peers;
        state_.targetLayout = NotchTargetLayout::from(peers);
    } else if (invitesOrChooses(state_.phase)) {
        refreshPeers(peers);
    }
}

void NotchDropReducer::refreshPeers(const std::vector<NotchPeer>& peers) {
    if (!invitesOrChooses(state_.phase))
        return;
    state_.peers = peers;
    state_.targetLayout = NotchTargetLayout::from(peers);
    // The hovered target may be gone: with the pointer on the target for all, going from two peers
    // to one withdraws it. The phase stays the same even when the hover is cleared.
    if (state_.hoveredTarget) {
        const auto targets = offeredTargets(peers);
        if (std::find(targets.begin(), targets.end(), *state_.hoveredTarget) == targets.end())
            state_.hoveredTarget.reset();
    }
}

void NotchDropReducer::setApproach(bool reaching) {
    if (reaching && state_.phase == NotchDropPhase::inviting) {
        state_.phase = NotchDropPhase::choosing;
        state_.hoveredTarget.reset();
    } else if (!reaching && state_.phase == NotchDropPhase::choosing && !state_.hoveredTarget) {
        // Reached only with no tile hovered; while a hover is set, the pointer leaving does not
        // end choosing.
        state_.phase = NotchDropPhase::inviting;
    }
}

void NotchDropReducer::hover(const std::optional<NotchTarget>& target) {
    if (!invitesOrChooses(state_.phase))
        return;
    state_.hoveredTarget = target;
    state_.phase = NotchDropPhase::choosing;
}

NotchDropReducer::DropDecision NotchDropReducer::drop(const std::optional<NotchTarget>& target,
                                                      const DropRoute& route,
                                                      const std::vector<NotchPeer>& peers) {
    if (ownedByLocalDrop(state_.phase) || state_.phase == NotchDropPhase::receiving)
        return {};
    // An outcome still showing gives way to the new drop as if the panel were hidden.
    if (state_.phase == NotchDropPhase::hidden || isTerminal(state_.phase)) {
        reset();
        state_.phase = NotchDropPhase::inviting;
        state_.route = route;
        state_.peers = peers;
        state_.targetLayout = NotchTargetLayout::from(peers);
    } else if (state_.peers.empty()) {
        // Peers already in the state win over the ones passed in, so the drop is matched against
        // the tiles that were on show. The new list counts only when the state has none.
        refreshPeers(peers);
    }
    state_.hoveredTarget = target;
    if (state_.phase == NotchDropPhase::inviting)
        state_.phase = NotchDropPhase::choosing;
    state_.acceptedPeerIDs = notchAcceptedPeerIDs(target, state_.peers);
    if (state_.acceptedPeerIDs.empty()) {
        // Back to the fresh state. The generation moves on by one, or by two when the drop had
        // already reset a hidden panel or an outcome above.
        reset();
        return {};
    }
    state_.phase = NotchDropPhase::preparing;
    return {state_.acceptedPeerIDs, true};
}

// Starts the child at 0 of total, replacing whatever the key held, and sets the phase without
// checking it. Call it only for a drop that drop() has taken.
void NotchDropReducer::beginChild(const PeerOperationKey& key, uint64_t total) {
    state_.children[key] = NotchChildState::sending(0, total);
    state_.phase = NotchDropPhase::sending;
}

// Counts only for a child still sending, so a late report cannot bring back one that awaits its
// receipt or has ended. A done of 120 with a total of 100 is stored as 100 of 100.
void NotchDropReducer::recordProgress(const PeerOperationKey& key, uint64_t done, uint64_t total) {
    const auto child = state_.children.find(key);
    if (child != state_.children.end() && child->second.kind == NotchChildState::Kind::sending)
        child->second = NotchChildState::sending(std::min(done, total), total);
}

void NotchDropReducer::awaitReceipt(const PeerOperationKey& key) {
    const auto child = state_.children.find(key);
    if (child != state_.children.end() && child->second.kind == NotchChildState::Kind::sending)
        child->second = NotchChildState::of(NotchChildState::Kind::awaitingReceipt);
}

// The first ending stands: a receipt that arrives after the child failed or was canceled is
// ignored, and so is an unknown key.
void NotchDropReducer::endChild(const PeerOperationKey& key, NotchChildState next) {
    const auto child = state_.children.find(key);
    if (child == state_.children.end() || child->second.isTerminal())
        return;
    child->second = std::move(next);
    settlePhase();
}

void NotchDropReducer::failChild(const PeerOperationKey& key, const std::string& message) {
    endChild(key, NotchChildState::failed(message));
}

void NotchDropReducer::applyReceipt(WireNotchDropReceipt receipt, const PeerOperationKey& key) {
    if (receipt == WireNotchDropReceipt::rejected)
        endChild(key, NotchChildState::failed(localized(reducerContext, "Rejected").toStdString()));
    else
        endChild(key, NotchChildState::delivered(receipt));
}

// Tests for awaitingReceipt and not just for a live child, so a timeout that fires after the
// receipt was applied changes nothing.
void NotchDropReducer::expireReceipt(const PeerOperationKey& key) {
    const auto child = state_.children.find(key);
    if (child == state_.children.end() || child->second.kind != NotchChildState::Kind::awaitingReceipt)
        return;
    child->second = NotchChildState::of(NotchChildState::Kind::unconfirmed);
    settlePhase();
}

void NotchDropReducer::peerDisconnected(const std::string& machineID) {
    const std::string message = localized(reducerContext, "Disconnected").toStdString();
    for (auto& [key, child] : state_.children) {
        if (key.peerID == machineID && child.isLive()) {
            child = NotchChildState::failed(message);
            settlePhase();
        }
    }
}

// With one child delivered and two live, the first cancel settles nothing and the second gives
// partiallyDelivered. When no child is live, the phase is left alone and the list is empty.
std::vector<PeerOperationKey> NotchDropReducer::cancelChildren() {
    std::vector<PeerOperationKey> live;
    for (auto& [key, child] : state_.children) {
        if (child.isLive()) {
            live.push_back(key);
            child = NotchChildState::of(NotchChildState::Kind::canceled);
            settlePhase();
        }
    }
    return live;
}

// Does not go through reset(), so route, peers and generation stay, and dismissFailure() with the
// current generation can clear the failure.
void NotchDropReducer::failPreparation() {
    state_.phase = NotchDropPhase::failed;
    state_.children.clear();
    state_.message = localized(reducerContext, "Couldn't prepare the drop").toStdString();
}

void NotchDropReducer::cancelIncoming() {
    if (state_.phase != NotchDropPhase::receiving)
        return;
    state_.incoming.clear();
    state_.phase = NotchDropPhase::canceled;
}

bool NotchDropReducer::settlePhase() {
    if (!state_.isSettled())
        return false;
    using Kind = NotchChildState::Kind;
    size_t delivered = 0;
    size_t canceled = 0;
    size_t failed = 0;
    for (const auto& [key, child] : state_.children) {
        delivered += child.kind == Kind::delivered;
        canceled += child.kind == Kind::canceled;
        failed += child.kind == Kind::failed;
    }
    const size_t count = state_.children.size();
    // The order of these tests decides mixed results. Delivered with failed gives
    // partiallyDelivered; canceled with failed gives failed, and so does canceled with
    // unconfirmed, since not every child was canceled. The last branch is left for children of
    // which none was delivered, failed or canceled.
    if (delivered == count)
        state_.phase = NotchDropPhase::delivered;
    else if (delivered > 0)
        state_.phase = NotchDropPhase::partiallyDelivered;
    else if (canceled == count)
        state_.phase = NotchDropPhase::canceled;
    else if (failed + canceled > 0)
        state_.phase = NotchDropPhase::failed;
    else
        state_.phase = NotchDropPhase::unconfirmed;
    return true;
}

void NotchDropReducer::applyIncomingRows(const std::vector<CrossedDropProgress>& rows, bool force,
                                         bool landed) {
    const NotchDropPhase phase = state_.phase;
    if (ownedByLocalDrop(phase))
        return;
    if (phase != NotchDropPhase::receiving) {
        // Opening the panel for an arrival takes at least one row, and either force or a streaming
        // row. Without this, finished rows reported again after an outcome would reopen it.
        if (rows.empty() || (!force && !anyStreaming(rows)))
            return;
        reset();
        state_.phase = NotchDropPhase::receiving;
    } else if (rows.empty()) {
        reset();
        return;
    }
    state_.incomingLanded = landed;
    // An outcome needs both: no row streaming and the drop released here. Finished rows stay on
    // show as receiving until landed is true.
    if (anyStreaming(rows) || !landed) {
        state_.incoming = rows;
        return;
    }
    state_.incoming.clear();
    const auto complete = static_cast<size_t>(std::count_if(
        rows.begin(), rows.end(), [](const auto& row) { return row.state == DropTransferState::complete; }));
    // Of three rows, three complete give received, none gives failed with a message, and one or
    // two give partiallyDelivered.
    if (complete == rows.size()) {
        state_.phase = NotchDropPhase::received;
    } else if (complete == 0) {
        state_.phase = NotchDropPhase::failed;
        state_.message = localized(reducerContext, "Nothing was received").toStdString();
    } else {
        state_.phase = NotchDropPhase::partiallyDelivered;
    }
}

void NotchDropReducer::showCrossedDropEnd(const CrossedDropEnd& end) {
    if (invitesOrChooses(state_.phase) || ownedByLocalDrop(state_.phase))
        return;
    using Kind = CrossedDropEnd::Reason::Kind;
    NotchDropPhase target = NotchDropPhase::notice;
    switch (end.reason.kind) {
        case Kind::cancelledByUser:
            target = NotchDropPhase::canceled;
            break;
        case Kind::transferFailed:
        case Kind::nothingAccepted:
            target = NotchDropPhase::failed;
            break;
        case Kind::notice:
            target = NotchDropPhase::notice;
            break;
    }
    std::string message = crossedDropEndMessage(end);
    // The same end reported twice keeps its generation, so a dismiss timer already started for it
    // still matches.
    if (state_.phase == target && state_.message == message)
        return;
    reset();
    state_.phase = target;
    state_.message = std::move(message);
}

bool NotchDropReducer::dismiss(uint64_t generation) {
    if (generation != state_.generation || !isTerminal(state_.phase))
        return false;
    reset();
    return true;
}

void NotchDropReducer::dismissFailure(uint64_t generation) {
    // The generation alone would not do, because the phase can change within one generation, as
    // when beginChild() moves it to sending.
    if (generation == state_.generation && state_.phase == NotchDropPhase::failed)
        reset();
}

void NotchDropReducer::dismissNotice() {
    if (state_.phase == NotchDropPhase::notice)
        reset();
}

}  // namespace ferrovel
