// The pointer reaching a seam toward another Mac during a drag: refuse the crossing, or start a hop.
#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

namespace {

using E = DragGestureEffect;
using Msg = DragGestureMessage;
using Deadline = DragGestureDeadline;

}  // namespace

// Decides on the controller whether a crossing becomes a hop. The engine's token must not get
// lost: each early return gives it back with RollbackHop, and otherwise the pending hop holds it
// until requestCommit or abortPendingHop takes it.
void DragGestureReducer::handleSeam(const DragGestureInput::Seam& seam, Effects& out) {
    if (seam.from == seam.to) {
        out.push_back(E::RollbackHop{seam.token});
        return;
    }
    const bool foreignHop = hasForeignPendingHop();
    // With no foreign hop left, the remembered seam is cleared so that the next blocked crossing
    // is announced again.
    if (!foreignHop)
        busySeamAnnouncedTo_.reset();
    // One hop at a time per controller: further seams are dropped silently.
    if (hasOwnPendingHop()) {
        out.push_back(E::RollbackHop{seam.token});
        return;
    }
    if (foreignHop) {
        out.push_back(E::RollbackHop{seam.token});
        // Pushing against the same seam repeatedly gives one announcement, while a seam toward
        // another Mac gives a new one.
        if (busySeamAnnouncedTo_ != seam.to) {
            busySeamAnnouncedTo_ = seam.to;
            out.push_back(E::Feedback{DragGestureFeedback::HopRefused{
                seam.to, DragHopRefusal::boundaryHeldByAnotherDrag, seam.newGestureID}});
        }
        return;
    }

    // The gesture to hop: a live one this Mac drives, on `from`, with the button still held.
    DragGestureNode* existing = nullptr;
    for (auto& [id, node] : nodes_) {
        if (isLocal(node.record.controller) && node.record.host == seam.from && node.isLive() &&
            !node.primaryButtonReleased) {
            existing = &node;
            break;
        }
    }
    // Stays outside nodes_ until every check has passed, so a refused first crossing leaves no
    // gesture behind.
    DragGestureNode fresh;
    if (!existing)
        fresh.record = DragGestureRecord(seam.newGestureID, localMachineID_, seam.from);
    const DragGestureNode& current = existing ? *existing : fresh;
    const DragGestureRecord& record = current.record;
    const DragSessionID gestureID = record.gestureID;
    const bool hostedElsewhere = existing && !isLocal(record.host);
    const DragGestureFacts& facts = seam.facts;

    // The refusal is shown where the drag is. A remote host gets a HopNotice if it is still
    // linked; otherwise the feedback appears on this Mac.
    auto refuse = [&](const MachineID& named, DragHopRefusal reason) {
        out.push_back(E::RollbackHop{seam.token});
        if (hostedElsewhere && facts.linkedPeers.contains(record.host)) {
            out.push_back(E::Send{Msg::HopNotice{gestureID, named, reason}, record.host});
        } else {
            out.push_back(E::Feedback{DragGestureFeedback::HopRefused{named, reason, gestureID}});
        }
    };
    // A seam back onto this Mac needs no facts about it.
    if (!isLocal(seam.to)) {
        if (!facts.linkedPeers.contains(seam.to))
            return refuse(seam.to, DragHopRefusal::peerLost);
        if (!facts.negotiatedPeers.contains(seam.to))
            return refuse(seam.to, DragHopRefusal::peerNotReady);
        if (!facts.gestureCapablePeers.contains(seam.to))
            return refuse(seam.to, DragHopRefusal::unsupportedPeer);
    }
    // A trial run whose result is thrown away: it finds a full participant list before any state
    // changes or message goes out.
    try {
        (void)record.hopped(seam.to);
    } catch (const DragGestureError&) {
        return refuse(seam.to, DragHopRefusal::participantsFull);
    }
    // All remote participants are about to be sent PrepareHop. The refusal names the one that is
    // missing, not the destination.
    for (const MachineID& participant : record.participants) {
        if (!isLocal(participant) && !facts.linkedPeers.contains(participant)) {
            return refuse(participant, DragHopRefusal::peerLost);
        }
    }

    DragGestureNode::PendingHop hop;
    hop.hopID = seam.newHopID;
    hop.destination = seam.to;
    hop.entry = seam.entry;
    hop.pendingGeneration = record.generation + 1;
    hop.engineToken = seam.token;
    // At generation 1 or above this starts as true, so acceptHopReady goes straight to the commit.
    hop.captured = record.generation != 0;  // only a drag still where it began has a system drag to take
    hop.freshGesture = existing == nullptr;
    DragGestureNode* node = existing;
    // Moving the new node into the map empties the local one that current and record refer to, so
    // the code below reads node->record instead.
    if (!node)
        node = &nodes_.emplace(gestureID, std::move(fresh)).first->second;
    node->pendingHop = std::move(hop);
    // Each keepalive tick arms the next, so a second hop of the same gesture must not start
    // another chain.
    const bool keepaliveWasArmed = node->keepaliveArmed;
    node->keepaliveArmed = true;

    for (const MachineID& participant : node->record.participants) {
        if (!isLocal(participant)) {
            out.push_back(E::Send{Msg::PrepareHop{seam.newHopID, node->record, seam.to}, participant});
        }
    }
    const MachineID host = node->record.host;
    // The controller sends itself no PrepareHop, so it gives its own share of the answer here.
    acknowledgePrepare(gestureID, seam.newHopID, out);
    out.push_back(E::ArmDeadline{gestureID, Deadline::hopPrepare, DragGestureLimits::prepareAckNanos});
    if (!keepaliveWasArmed) {
        out.push_back(
            E::ArmDeadline{gestureID, Deadline::keepaliveTick, DragGestureLimits::keepaliveIntervalNanos});
    }
    out.push_back(E::Feedback{DragGestureFeedback::WaitingAtSeam{seam.to, gestureID, host}});
    // Comes after hopPrepare is armed, because a launch cancels that deadline. It can launch at
    // once when source and host are both this Mac at a later generation and the manifest is known;
    // otherwise it waits for the answers.
    launchIfPrepared(gestureID, out);
}

void DragGestureReducer::acknowledgePrepare(const DragSessionID& gestureID, const DragHopID& hopID,
                                            Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node)
        return;
    const DragGestureRecord& record = node->record;
    const bool controller = isLocal(record.controller);
    // The first host must look at its drag before it can answer. The acknowledgement follows from
    // the Probed event, together with the manifest.
    if (isLocal(record.host) && record.generation == 0) {
        out.push_back(E::Probe{gestureID});
        if (!controller) {
            out.push_back(E::ArmDeadline{gestureID, Deadline::participantLiveness,
                                         DragGestureLimits::participantLivenessNanos});
        }
        return;
    }
    if (controller) {
        // The controller marks its own roles directly. A Mac that is both source and host sets
        // both flags.
        if (node->pendingHop) {
            if (isLocal(record.originalSource))
                node->pendingHop->sourceAcked = true;
            if (isLocal(record.host))
                node->pendingHop->hostAcked = true;
        }
        return;
    }
    // No manifest goes along, since only the host at generation 0 describes the drag.
    out.push_back(E::Send{Msg::HopPrepared{hopID, std::nullopt}, record.controller});
    out.push_back(E::ArmDeadline{gestureID, Deadline::participantLiveness,
                                 DragGestureLimits::participantLivenessNanos});
}

}  // namespace ferrovel
