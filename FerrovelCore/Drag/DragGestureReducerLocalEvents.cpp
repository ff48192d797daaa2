// Events on this Mac: results of the owner's drag operations, engine and remote-control answers,
// send failures, peers going away, deadlines, the physical mouse-up and Escape.
#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

namespace {

using E = DragGestureEffect;
using Msg = DragGestureMessage;
using In = DragGestureInput;
using Deadline = DragGestureDeadline;

}  // namespace

// Runs one generic visitor whose branch is picked at compile time by the event's type. Probes,
// captures, ghosts and commits answer some time after they were asked for, so the gesture is
// looked up again, here or in the method called, and an answer that no longer fits is dropped
// without effects. Where this Mac is the controller, the step methods change the gesture directly;
// where it is not, the branch sends the controller a message and leaves the decision there.
void DragGestureReducer::handleLocalEvent(const DragGestureInput& input, Effects& out) {
    std::visit(
        [&](const auto& event) {
            using T = std::decay_t<decltype(event)>;
            // Only the host can probe or capture its drag, so these results count only while a hop
            // is pending and the drag is still hosted here. A result that comes in after the hop
            // was abandoned finds no pending hop and is dropped.
            if constexpr (std::is_same_v<T, In::Probed> || std::is_same_v<T, In::Captured>) {
                const DragSessionID g = event.gestureID;
                DragGestureNode* node = find(g);
                if (!node || !node->pendingHop || !isLocal(node->record.host))
                    return;
                // Kept even when another Mac is the controller: if the drag began here,
                // hopOutcomeEffects needs a stored manifest to emit BeginServing once the first
                // hop commits.
                node->manifest = event.manifest;
                const DragHopID hopID = node->pendingHop->hopID;
                constexpr bool probed = std::is_same_v<T, In::Probed>;
                if (!isLocal(node->record.controller)) {
                    if constexpr (probed) {
                        out.push_back(
                            E::Send{Msg::HopPrepared{hopID, event.manifest}, node->record.controller});
                    } else {
                        out.push_back(
                            E::Send{Msg::HopCaptured{hopID, event.manifest}, node->record.controller});
                    }
                } else if constexpr (probed) {
                    // The host is this Mac, so its own ID stands as the sender. acceptHopPrepared
                    // then sets hostAcked, and sourceAcked too if the drag also began here.
                    acceptHopPrepared(g, hopID, localMachineID_, event.manifest, out);
                } else {
                    acceptHopCaptured(g, hopID, event.manifest, out);
                }
            } else if constexpr (std::is_same_v<T, In::ProbeFailed> || std::is_same_v<T, In::CaptureFailed>) {
                // A failed probe and a failed capture are both reported as captureFailed. They
                // cost the hop, not the gesture, unless the gesture was created for that hop.
                failHopAtHost(event.gestureID, DragHopRefusal::captureFailed, out);
            } else if constexpr (std::is_same_v<T, In::GhostReady> ||
                                 std::is_same_v<T, In::GhostLaunchFailed>) {
                const DragSessionID g = event.gestureID;
                const DragGestureNode* node = find(g);
                // Ghost results matter only at the hop's destination and only for the ghost being
                // launched. With the record at generation 2 the hop waits for generation 3, so a
                // late event about the ghost of generation 2 is ignored.
                if (!node || !node->pendingHop || !isLocal(node->pendingHop->destination) ||
                    node->pendingHop->pendingGeneration != event.generation) {
                    return;
                }
                // Copied now because the calls below reset the pending hop and may erase the node
                // that holds both values.
                const DragHopID hopID = node->pendingHop->hopID;
                const MachineID controller = node->record.controller;
                if constexpr (std::is_same_v<T, In::GhostReady>) {
                    if (isLocal(controller)) {
                        acceptHopReady(g, hopID, out);
                    } else {
                        out.push_back(E::Send{Msg::HopReady{hopID}, controller});
                    }
                } else if (isLocal(controller)) {
                    abortPendingHop(g, DragHopRefusal::launchFailed, std::nullopt, out);
                } else {
                    out.push_back(E::Send{Msg::HopRefused{hopID, DragHopRefusal::launchFailed}, controller});
                    // The controller spares the Mac that refused, so no AbortHop will come back to
                    // clear the hop here. Passing no reason retires the ghost without showing a
                    // refusal on this Mac.
                    acceptAbortHop(g, hopID, std::nullopt, out);
                }
            } else if constexpr (std::is_same_v<T, In::GhostEnded>) {
                const DragSessionID g = event.gestureID;
                const DragGestureNode* node = find(g);
                // The ghost must belong to the current generation. After a hop has moved the
                // record from 1 to 2, the end of the ghost of generation 1 no longer ends the
                // gesture.
                if (!node || !isLocal(node->record.host) || node->record.generation != event.generation ||
                    !node->isLive()) {
                    return;
                }
                // Nothing accepted the drop while a peer was going away: the peer's loss ended it.
                const bool lostToDeparture = event.operation == DragOperation::none && node->departingPeer;
                // Without a departing peer, an operation of none still counts as Dropped. With
                // one, a drop that was accepted stays Dropped as well, since both conditions must
                // hold for peerLost.
                const DragGestureOutcome outcome =
                    lostToDeparture
                        ? DragGestureOutcome(DragGestureOutcome::Cancelled{DragCancelReason::peerLost})
                        : DragGestureOutcome(DragGestureOutcome::Dropped{event.operation, event.cursor});
                if (isLocal(node->record.controller)) {
                    finishGesture(g, outcome, std::nullopt, out);
                } else if (lostToDeparture) {
                    // The controller alone closes the gesture for everyone, so the host only asks.
                    // Its own node stays live until the Terminal message arrives.
                    out.push_back(
                        E::Send{Msg::CancelRequest{g, DragCancelReason::peerLost}, node->record.controller});
                } else {
                    // The generation goes along so that the controller can ignore an end reported
                    // for a host the drag has already left.
                    out.push_back(E::Send{Msg::HostEnded{g, event.generation, event.operation, event.cursor},
                                          node->record.controller});
                }
            } else if constexpr (std::is_same_v<T, In::DrainFinished>) {
                const DragGestureNode* node = find(event.gestureID);
                // applyTerminal keeps the node of a former host or source while it drains, and
                // this event removes it. A gesture that is still live is left alone.
                if (!node || node->isLive())
                    return;
                const DragSessionID g = event.gestureID;
                nodes_.erase(g);
                out.push_back(E::Forget{g});
            } else if constexpr (std::is_same_v<T, In::HopCommitted> ||
                                 std::is_same_v<T, In::HopCommitRefused>) {
                const DragSessionID g = event.gestureID;
                DragGestureNode* node = find(g);
                // The answer must name the pending hop, and requestCommit must have handed its
                // token to the engine. If the hop was abandoned or replaced in the meantime, the
                // answer changes nothing.
                if (!node || !node->pendingHop || node->pendingHop->hopID != event.hopID ||
                    !node->pendingHop->awaitingCommit || !isLocal(node->record.controller)) {
                    return;
                }
                if constexpr (std::is_same_v<T, In::HopCommitted>) {
                    completeCommittedHop(g, out);
                } else {
                    // The engine consumed the token: nothing is left to roll back.
                    node->pendingHop->engineToken.reset();
                    abortPendingHop(g, event.reason, std::nullopt, out);
                }
            } else if constexpr (std::is_same_v<T, In::ClaimRefused>) {
                const DragGestureNode* node = find(event.gestureID);
                // Control is claimed in completeCommittedHop, after the record has moved on to the
                // destination. The hop can no longer be undone then, so a refused claim cancels
                // the whole gesture.
                if (!node || !isLocal(node->record.controller) || !node->isLive())
                    return;
                finishGesture(event.gestureID, DragGestureOutcome::Cancelled{DragCancelReason::controlLost},
                              std::nullopt, out);
            } else if constexpr (std::is_same_v<T, In::SendFailed>) {
                handleSendFailed(event.gestureID, event.peer, out);
            } else if constexpr (std::is_same_v<T, In::ControlLost>) {
                // The flag set to true lets a host in the middle of a hop wait for the hop to
                // settle. A lost link, below, passes false and gets no such delay.
                handlePeerLoss(event.peer, DragCancelReason::controlLost, true, out);
            } else if constexpr (std::is_same_v<T, In::LinkLost>) {
                handlePeerLoss(event.peer, DragCancelReason::peerLost, false, out);
                // Gestures that outlive the loss drop the mark, so a later drop that nothing
                // accepts is no longer put down to this peer.
                for (auto& [id, node] : nodes_) {
                    if (node.departingPeer == event.peer)
                        node.departingPeer.reset();
                }
            } else if constexpr (std::is_same_v<T, In::PeerDeparting>) {
                // A departure is only noted and ends nothing by itself. The GhostEnded branch
                // reads the mark to tell a lost peer from an ordinary drop. A node holds one
                // departing peer, the latest to announce itself.
                for (auto& [id, node] : nodes_) {
                    if (!node.isLive())
                        continue;
                    if (node.record.isParticipant(event.peer) ||
                        (node.pendingHop && node.pendingHop->destination == event.peer)) {
                        node.departingPeer = event.peer;
                    }
                }
            } else if constexpr (std::is_same_v<T, In::Deadline>) {
                handleDeadline(event.gestureID, event.kind, out);
            } else if constexpr (std::is_same_v<T, In::PhysicalMouseUp>) {
                // Goes by gesture ID and looks each node up again, because abandoning a hop can
                // erase a node, which would upset a loop over nodes_ itself.
                for (const DragSessionID& g : gestureIDs()) {
                    DragGestureNode* node = find(g);
                    if (!node || !node->isLive() || !isLocal(node->record.controller))
                        continue;
                    // From now on handleSeam passes this gesture over, so no further hop can start
                    // on it after the button is up.
                    node->primaryButtonReleased = true;
                    // Read before the abort, which erases the node of a gesture created for this
                    // hop.
                    const MachineID host = node->record.host;
                    if (node->pendingHop)
                        abortPendingHop(g, DragHopRefusal::released, std::nullopt, out);
                    // Follows the rollback and abort effects, and goes out even if the abort has
                    // just forgotten the gesture.
                    out.push_back(E::RouteMouseUp{g, host});
                }
            } else if constexpr (std::is_same_v<T, In::Escape>) {
                for (const DragSessionID& g : gestureIDs()) {
                    const DragGestureNode* node = find(g);
                    if (!node || !node->isLive())
                        continue;
                    // Escape ends each live gesture driven from here and asks the controller to
                    // cancel the others.
                    if (isLocal(node->record.controller)) {
                        finishGesture(g, DragGestureOutcome::Cancelled{DragCancelReason::user}, std::nullopt,
                                      out);
                    } else {
                        out.push_back(
                            E::Send{Msg::CancelRequest{g, DragCancelReason::user}, node->record.controller});
                    }
                }
            }
        },
        input.value);
}

// What an undeliverable message costs depends on who is in charge and what the peer is to the
// gesture: the controller gives up the hop or the gesture, while a participant asks the controller
// or ends alone.
void DragGestureReducer::handleSendFailed(const DragSessionID& gestureID, const MachineID& peer,
                                          Effects& out) {
    const DragGestureNode* node = find(gestureID);
    if (!node || !node->isLive() || isLocal(peer))
        return;
    const DragGestureOutcome unsupported = DragGestureOutcome::Cancelled{DragCancelReason::unsupported};
    if (!isLocal(node->record.controller)) {
        if (peer != node->record.controller) {
            out.push_back(E::Send{Msg::CancelRequest{gestureID, DragCancelReason::unsupported},
                                  node->record.controller});
        } else {
            // The controller itself cannot be reached, so a request to it would fail too and the
            // gesture ends on this Mac.
            endAsParticipant(gestureID, unsupported, out);
        }
        return;
    }
    // Tested before the host and source below. When a drag hops back to the Mac it began on, that
    // Mac is both destination and original source, and here only the hop is given up.
    if (node->pendingHop && node->pendingHop->destination == peer) {
        abortPendingHop(gestureID, DragHopRefusal::unsupportedPeer, std::nullopt, out);
    } else if (peer == node->record.host || peer == node->record.originalSource) {
        finishGesture(gestureID, unsupported, std::nullopt, out);
    } else if (node->pendingHop) {
        // A failure toward any other peer costs the pending hop; with no hop pending it changes
        // nothing.
        abortPendingHop(gestureID, DragHopRefusal::unsupportedPeer, std::nullopt, out);
    }
}

void DragGestureReducer::handleDeadline(const DragSessionID& gestureID, DragGestureDeadline kind,
                                        Effects& out) {
    const DragGestureNode* node = find(gestureID);
    if (!node)
        return;
    const bool controller = isLocal(node->record.controller);
    // A host that lost its controller during a hop ends at the first deadline, whatever its kind.
    if (node->plannedReleasePending && node->isLive() && isLocal(node->record.host) && !controller) {
        endAsParticipant(gestureID, DragGestureOutcome::Cancelled{DragCancelReason::controlLost}, out);
        return;
    }
    const auto& hop = node->pendingHop;
    // A hop passes through launched, ready and captured in that order, and each hop deadline acts
    // only in its own phase. With launched set and ready not set, hopLaunch aborts while a late
    // hopPrepare does nothing. abortPendingHop also returns at once on a Mac that is not the
    // controller.
    switch (kind) {
        case Deadline::hopPrepare:
            if (hop && !hop->launched)
                abortPendingHop(gestureID, DragHopRefusal::timeout, std::nullopt, out);
            break;
        case Deadline::hopLaunch:
            if (hop && hop->launched && !hop->ready) {
                abortPendingHop(gestureID, DragHopRefusal::timeout, std::nullopt, out);
            }
            break;
        case Deadline::hopCapture:
            if (hop && hop->ready && !hop->captured) {
                abortPendingHop(gestureID, DragHopRefusal::timeout, std::nullopt, out);
            }
            break;
        case Deadline::keepaliveTick:
            if (controller && node->isLive())
                keepalivePass(gestureID, out);
            break;
        // Controller messages renew this deadline through refreshLiveness. When it fires, the
        // participant ends the gesture alone and sends nothing.
        case Deadline::participantLiveness:
            if (!controller && node->isLive()) {
                endAsParticipant(gestureID, DragGestureOutcome::Cancelled{DragCancelReason::timeout}, out);
            }
            break;
    }
}

void DragGestureReducer::keepalivePass(const DragSessionID& gestureID, Effects& out) const {
    const auto it = nodes_.find(gestureID);
    if (it == nodes_.end())
        return;
    const DragGestureNode& node = it->second;
    for (const MachineID& participant : node.record.participants) {
        if (!isLocal(participant))
            out.push_back(E::Send{Msg::Keepalive{gestureID}, participant});
    }
    // A launched destination hears from the controller before it becomes a participant.
    if (node.pendingHop && node.pendingHop->launched && !isLocal(node.pendingHop->destination) &&
        !node.record.isParticipant(node.pendingHop->destination)) {
        // A destination that already takes part, as on a hop back, was served by the loop above
        // and must not get a second keepalive.
        out.push_back(E::Send{Msg::Keepalive{gestureID}, node.pendingHop->destination});
    }
    // Each pass arms the next one, so the keepalives stop once a tick finds the gesture gone or
    // over.
    out.push_back(
        E::ArmDeadline{gestureID, Deadline::keepaliveTick, DragGestureLimits::keepaliveIntervalNanos});
}

}  // namespace ferrovel
