// Gesture messages from peers: who may send what, and what the receiving Mac does with it.
#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

namespace {

using E = DragGestureEffect;
using Msg = DragGestureMessage;
using Deadline = DragGestureDeadline;

// Builds the hop as a Mac other than the controller stores it. No engine token is set, since that
// belongs to the controller's own engine. The pending generation is one above the record's, so a
// record at 1 gives a ghost of generation 2. A fresh hop takes its node with it when it is
// abandoned.
DragGestureNode::PendingHop participantHop(const DragHopID& hopID, const MachineID& destination, Point entry,
                                           uint64_t generation, bool launched, bool fresh) {
    DragGestureNode::PendingHop hop;
    hop.hopID = hopID;
    hop.destination = destination;
    hop.entry = entry;
    hop.pendingGeneration = generation + 1;
    hop.launched = launched;
    hop.freshGesture = fresh;
    return hop;
}

}  // namespace

// Checks the sender against the stored record, or against the record in the message, before
// anything changes, and drops a message from the wrong Mac without a reply. Prepare, launch,
// capture, commit, abort, terminal, keepalive and notice come from the controller; the other kinds
// handled here are answers and requests to it.
void DragGestureReducer::handleMessage(const DragGestureInput::Message& input, Effects& out) {
    const MachineID& sender = input.from;
    std::visit(
        [&](const auto& message) {
            using T = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<T, Msg::PrepareHop>) {
                const DragGestureRecord& record = message.record;
                // The record must come from the controller it names, must list this Mac as a
                // participant and must not name this Mac as the controller.
                if (sender != record.controller || !record.isParticipant(localMachineID_) ||
                    isLocal(record.controller)) {
                    return;
                }
                const DragSessionID g = record.gestureID;
                DragGestureNode* node = find(g);
                if (node) {
                    if (node->record.controller != sender || !node->isLive())
                        return;
                    // Both sides must have applied the same commits. If this Mac is still at
                    // generation 1 and the record says 2, the hop is refused instead of being
                    // built on a host that differs.
                    if (node->record.generation != record.generation) {
                        out.push_back(
                            E::Send{Msg::HopRefused{message.hopID, DragHopRefusal::staleGeneration}, sender});
                        return;
                    }
                    if (node->pendingHop) {
                        // A repeat of the hop already pending is ignored, while a different one is
                        // refused as busy.
                        if (node->pendingHop->hopID != message.hopID) {
                            out.push_back(
                                E::Send{Msg::HopRefused{message.hopID, DragHopRefusal::busy}, sender});
                        }
                        return;
                    }
                }
                // Noted before the node is created, so that abandoning the hop also removes a node
                // that exists only because of it.
                const bool fresh = node == nullptr;
                if (!node)
                    node = &nodes_[g];
                node->record = record;
                // PrepareHop carries no entry point, so zeros fill the field. The destination gets
                // the real entry with LaunchHop, which stores a new hop over this one.
                node->pendingHop = participantHop(message.hopID, message.destination, Point{0, 0},
                                                  record.generation, false, fresh);
                acknowledgePrepare(g, message.hopID, out);
            } else if constexpr (std::is_same_v<T, Msg::HopPrepared>) {
                if (const auto g = gestureForPendingHop(message.hopID)) {
                    // The sender is passed on because acceptHopPrepared credits the answer to the
                    // source, the host or both.
                    acceptHopPrepared(*g, message.hopID, sender, message.manifest, out);
                }
            } else if constexpr (std::is_same_v<T, Msg::LaunchHop>) {
                acceptLaunchHop(message, sender, input.facts, out);
            } else if constexpr (std::is_same_v<T, Msg::HopReady>) {
                const auto g = gestureForPendingHop(message.hopID);
                // Only the destination can say its ghost is up. The direct access relies on
                // gestureForPendingHop having found a node with a pending hop.
                if (!g || nodes_.at(*g).pendingHop->destination != sender)
                    return;
                acceptHopReady(*g, message.hopID, out);
            } else if constexpr (std::is_same_v<T, Msg::HopRefused>) {
                const auto g = gestureForPendingHop(message.hopID);
                if (!g)
                    return;
                const DragGestureNode& node = nodes_.at(*g);
                // A participant may refuse as well as the destination, for instance a host whose
                // capture failed or a Mac at another generation.
                if (node.pendingHop->destination != sender && !node.record.isParticipant(sender))
                    return;
                // Naming the sender as spared keeps AbortHop from going back to the Mac that has
                // just refused.
                abortPendingHop(*g, message.reason, sender, out);
            } else if constexpr (std::is_same_v<T, Msg::CaptureHop>) {
                const auto g = gestureForHop(message.hopID);
                if (!g)
                    return;
                const DragGestureNode& node = nodes_.at(*g);
                // Only a drag still on its first host, at generation 0, has something to capture.
                // Later hosts show a ghost, and their hops start out as captured.
                if (node.record.controller != sender || !isLocal(node.record.host) ||
                    node.record.generation != 0) {
                    return;
                }
                out.push_back(E::Capture{*g, node.pendingHop->pendingGeneration});
                // The request also proves that the controller is still there.
                refreshLiveness(*g, out);
            } else if constexpr (std::is_same_v<T, Msg::HopCaptured>) {
                const auto g = gestureForPendingHop(message.hopID);
                if (!g || nodes_.at(*g).record.host != sender)
                    return;
                acceptHopCaptured(*g, message.hopID, message.manifest, out);
            } else if constexpr (std::is_same_v<T, Msg::CommitHop>) {
                handleCommitHop(message, sender, out);
            } else if constexpr (std::is_same_v<T, Msg::AbortHop>) {
                const auto g = gestureForHop(message.hopID);
                if (!g)
                    return;
                const MachineID& controller = nodes_.at(*g).record.controller;
                if (controller != sender || isLocal(controller))
                    return;
                // With a reason given, a local host shows the refusal. The hop ID is checked again
                // inside, and the node may be gone afterwards.
                acceptAbortHop(*g, message.hopID, message.reason, out);
            } else if constexpr (std::is_same_v<T, Msg::HostEnded>) {
                const DragGestureNode* node = find(message.gestureID);
                // Host and generation must both match the controller's record. Once a hop has
                // committed generation 2, an end sent for generation 1 by the previous host is
                // dropped.
                if (!node || !isLocal(node->record.controller) || !node->isLive() ||
                    node->record.host != sender || node->record.generation != message.generation) {
                    return;
                }
                finishGesture(message.gestureID,
                              DragGestureOutcome::Dropped{message.operation, message.cursor}, std::nullopt,
                              out);
            } else if constexpr (std::is_same_v<T, Msg::CancelRequest>) {
                const DragGestureNode* node = find(message.gestureID);
                if (!node || !isLocal(node->record.controller) || !node->isLive())
                    return;
                // A destination may ask before it has become a participant.
                if (!node->record.isParticipant(sender) &&
                    !(node->pendingHop && node->pendingHop->destination == sender)) {
                    return;
                }
                // Nobody is spared, so the asking Mac hears of the end too: through Terminal as a
                // participant, through AbortHop as a launched destination.
                finishGesture(message.gestureID, DragGestureOutcome::Cancelled{message.reason}, std::nullopt,
                              out);
            } else if constexpr (std::is_same_v<T, Msg::Terminal>) {
                const DragGestureRecord& record = message.record;
                if (sender != record.controller || isLocal(record.controller))
                    return;
                DragGestureNode* node = find(record.gestureID);
                // A Mac that has already ended the gesture, say after a liveness timeout, has no
                // live node left, so a late Terminal does not repeat the finishing effects.
                if (!node || node->record.controller != sender || !node->isLive())
                    return;
                // The record only moves forward; an older one still ends the gesture.
                if (record.generation >= node->record.generation)
                    node->record = record;
                applyTerminal(record.gestureID, message.outcome, out);
            } else if constexpr (std::is_same_v<T, Msg::Keepalive>) {
                const DragGestureNode* node = find(message.gestureID);
                if (!node || node->record.controller != sender || !node->isLive())
                    return;
                // Nothing in the gesture changes; the message only renews the deadline after which
                // this Mac would end it alone.
                refreshLiveness(message.gestureID, out);
            } else if constexpr (std::is_same_v<T, Msg::HopNotice>) {
                const DragGestureNode* node = find(message.gestureID);
                // Sent when the controller refuses a seam while the drag is shown on this Mac. No
                // hop was started, so there is only feedback to give and no state to undo.
                if (!node || node->record.controller != sender || isLocal(node->record.controller) ||
                    !isLocal(node->record.host) || !node->isLive()) {
                    return;
                }
                out.push_back(E::Feedback{
                    DragGestureFeedback::HopRefused{message.destination, message.reason, message.gestureID}});
            }
            // dragActivity is for the edge-crossing engine, not for the gesture.
        },
        input.message.value);
}

// Applies on a participant the record that the controller has already moved to. It replaces the
// stored record whole, so the host, participants and generation change together.
void DragGestureReducer::handleCommitHop(const DragGestureMessage::CommitHop& message,
                                         const MachineID& sender, Effects& out) {
    const DragGestureRecord& record = message.record;
    if (sender != record.controller || isLocal(record.controller))
        return;
    const DragSessionID g = record.gestureID;
    DragGestureNode* node = find(g);
    const bool stored = node != nullptr;
    if (stored) {
        if (node->record.controller != sender || !node->isLive())
            return;
        // The same or a later generation here means this commit was already applied.
        if (node->record.generation >= record.generation)
            return;
    } else {
        // For a gesture not known here the record is stored first, so the old and new host read
        // below are equal and no ghost is retired.
        node = &nodes_[g];
        node->record = record;
    }
    // Both values must be read before the record is replaced. If this Mac hosted generation 1 and
    // the new record puts the drag elsewhere at 2, they tell hopOutcomeEffects to retire ghost 1.
    const MachineID oldHost = node->record.host;
    const uint64_t oldGeneration = node->record.generation;
    node->record = record;
    // The controller sends a manifest only with the commit of generation 1. Later commits come
    // without one, and the stored manifest has to survive them.
    if (message.manifest)
        node->manifest = message.manifest;
    // A pending hop with another ID is left alone. When this one is settled, the ending planned in
    // handlePeerLoss is called off.
    if (node->pendingHop && node->pendingHop->hopID == message.hopID) {
        node->pendingHop.reset();
        node->plannedReleasePending = false;
    }
    if (!isLocal(node->record.host))
        node->plannedReleasePending = false;
    hopOutcomeEffects(g, oldHost, oldGeneration, out);
    refreshLiveness(g, out);
}

// Runs on the destination. A launch from the wrong sender, or for a drag already hosted here, is
// ignored; the checks after that answer with HopRefused, so the controller need not wait for its
// launch deadline.
void DragGestureReducer::acceptLaunchHop(const DragGestureMessage::LaunchHop& launch, const MachineID& sender,
                                         const DragGestureFacts& facts, Effects& out) {
    const DragGestureRecord& record = launch.record;
    if (sender != record.controller || isLocal(record.controller) || isLocal(record.host))
        return;
    const DragSessionID g = record.gestureID;
    const auto refuse = [&](DragHopRefusal reason) {
        out.push_back(E::Send{Msg::HopRefused{launch.hopID, reason}, sender});
    };
    // A link to the controller is not enough: this Mac also needs its own link to the Mac where
    // the drag began, unless that is this one.
    if (!isLocal(record.originalSource) && !facts.linkedPeers.contains(record.originalSource)) {
        return refuse(DragHopRefusal::noLinkToSource);
    }
    // One ghost drag at a time: another hopped drag shown here, or another hop arriving, makes this Mac busy.
    for (const auto& [id, other] : nodes_) {
        // The gesture being launched is skipped, so it cannot make this Mac busy for itself. A
        // drag that began here and is still at generation 0 does not count either, because no
        // ghost is shown for it.
        if (id == g || !other.isLive())
            continue;
        if ((isLocal(other.record.host) && other.record.generation != 0) ||
            (other.pendingHop && isLocal(other.pendingHop->destination))) {
            return refuse(DragHopRefusal::busy);
        }
    }
    DragGestureNode* node = find(g);
    if (node) {
        if (node->record.controller != sender || !node->isLive())
            return refuse(DragHopRefusal::unknownGesture);
        if (node->record.generation != record.generation)
            return refuse(DragHopRefusal::staleGeneration);
    }
    const bool fresh = node == nullptr;
    if (!node)
        node = &nodes_[g];
    node->record = record;
    node->manifest = launch.manifest;
    // Takes the place of a hop stored by an earlier PrepareHop, which a destination that already
    // takes part receives first. It is marked as launched at once, so an abort retires the ghost
    // even before it has reported ready.
    node->pendingHop =
        participantHop(launch.hopID, localMachineID_, launch.entry, record.generation, true, fresh);
    // GhostReady or GhostLaunchFailed answers this later and must carry the same pending
    // generation.
    out.push_back(E::LaunchGhost{g, node->pendingHop->pendingGeneration, launch.manifest, launch.entry,
                                 record.originalSource, record.host});
    refreshLiveness(g, out);
}

// Asks for a new participantLiveness deadline when a launch, capture request, commit or keepalive
// comes in. On the controller it does nothing, since that Mac has nobody to wait for.
void DragGestureReducer::refreshLiveness(const DragSessionID& gestureID, Effects& out) const {
    const auto it = nodes_.find(gestureID);
    if (it == nodes_.end() || isLocal(it->second.record.controller))
        return;
    out.push_back(E::ArmDeadline{gestureID, Deadline::participantLiveness,
                                 DragGestureLimits::participantLivenessNanos});
}

}  // namespace ferrovel
