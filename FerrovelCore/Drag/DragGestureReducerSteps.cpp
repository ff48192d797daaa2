// The steps that the seam, the peer messages and the local events share: moving the controller's hop
// forward, applying a committed hop, abandoning a hop and ending a gesture.
#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

namespace {

using E = DragGestureEffect;
using Msg = DragGestureMessage;
using Deadline = DragGestureDeadline;

E arm(const DragSessionID& id, Deadline kind) {
    return E::ArmDeadline{id, kind, deadlineNanos(kind)};
}
E cancel(const DragSessionID& id, Deadline kind) {
    return E::CancelDeadline{id, kind};
}
E feedback(DragGestureFeedback feedback) {
    return E::Feedback{std::move(feedback)};
}

// Cancels all three kinds without asking which one is armed, so callers need not know how far the
// hop had come.
void cancelHopDeadlines(const DragSessionID& id, DragGestureReducer::Effects& out) {
    out.push_back(cancel(id, Deadline::hopPrepare));
    out.push_back(cancel(id, Deadline::hopLaunch));
    out.push_back(cancel(id, Deadline::hopCapture));
}

// Tries the hop on the record and discards the result. The record stays as it was, and an
// exception becomes false.
bool hopsCleanly(const DragGestureRecord& record, const MachineID& destination) {
    try {
        (void)record.hopped(destination);
        return true;
    } catch (const DragGestureError&) {
        return false;
    }
}

}  // namespace

// --- hop progress on the controller ---------------------------------------------------------------

void DragGestureReducer::acceptHopPrepared(const DragSessionID& gestureID, const DragHopID& hopID,
                                           const MachineID& sender,
                                           const std::optional<DragManifest>& manifest, Effects& out) {
    // Takes answers from this Mac's own probe and from remote HopPrepared messages alike. The hop
    // ID must match, so an answer to an earlier hop cannot help a newer one along.
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || node->pendingHop->hopID != hopID || !isLocal(node->record.controller))
        return;
    // One Mac can fill both roles. At the first hop the source is also the host and a single
    // answer sets both flags; once the drag has moved from A to B, A and B must each answer.
    if (sender == node->record.originalSource)
        node->pendingHop->sourceAcked = true;
    if (sender == node->record.host)
        node->pendingHop->hostAcked = true;
    // Only the drag where it began describes itself; later hosts show a ghost of the same manifest.
    if (manifest && sender == node->record.host && node->record.generation == 0)
        node->manifest = manifest;
    launchIfPrepared(gestureID, out);
}

// Called after each answer and once from handleSeam. It waits until the source and the host have
// answered and the manifest is known, and the launched flag keeps it from launching twice.
void DragGestureReducer::launchIfPrepared(const DragSessionID& gestureID, Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop)
        return;
    auto& hop = *node->pendingHop;
    if (hop.launched || !hop.sourceAcked || !hop.hostAcked || !node->manifest)
        return;
    hop.launched = true;
    // The hop now waits for the ghost instead of the answers, so one deadline replaces the other.
    out.push_back(cancel(gestureID, Deadline::hopPrepare));
    out.push_back(arm(gestureID, Deadline::hopLaunch));
    if (!isLocal(hop.destination)) {
        out.push_back(
            E::Send{Msg::LaunchHop{hop.hopID, node->record, *node->manifest, hop.entry}, hop.destination});
    } else {
        out.push_back(E::LaunchGhost{gestureID, hop.pendingGeneration, *node->manifest, hop.entry,
                                     node->record.originalSource, node->record.host});
    }
}

// The ghost is up at the destination. Either the hop can commit now, or the drag must first be
// captured at its first host. Capturing only after this point leaves the original drag untouched
// if the launch fails.
void DragGestureReducer::acceptHopReady(const DragSessionID& gestureID, const DragHopID& hopID,
                                        Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || node->pendingHop->hopID != hopID || !isLocal(node->record.controller))
        return;
    auto& hop = *node->pendingHop;
    // A ready report before the launch or a second one is ignored, so capture and commit are not
    // requested twice.
    if (!hop.launched || hop.ready)
        return;
    hop.ready = true;
    out.push_back(cancel(gestureID, Deadline::hopLaunch));
    // Holds from the start for a drag that has hopped before: a drag at generation 1 skips the
    // capture and its deadline.
    if (hop.captured) {
        requestCommit(gestureID, out);
        return;
    }
    out.push_back(arm(gestureID, Deadline::hopCapture));
    if (isLocal(node->record.host)) {
        out.push_back(E::Capture{gestureID, hop.pendingGeneration});
    } else {
        out.push_back(E::Send{Msg::CaptureHop{hopID}, node->record.host});
    }
}

void DragGestureReducer::acceptHopCaptured(const DragSessionID& gestureID, const DragHopID& hopID,
                                           const DragManifest& manifest, Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || node->pendingHop->hopID != hopID || !isLocal(node->record.controller))
        return;
    auto& hop = *node->pendingHop;
    // A capture counts once, and only after the ghost is ready. This keeps the order of launched,
    // ready, captured and commit.
    if (!hop.ready || hop.captured)
        return;
    hop.captured = true;
    // Replaces the manifest from the probe, so the commit carries what was actually captured.
    node->manifest = manifest;
    out.push_back(cancel(gestureID, Deadline::hopCapture));
    requestCommit(gestureID, out);
}

// Last step before the record changes. With a token the engine must commit the crossing first, and
// the hop waits for HopCommitted or HopCommitRefused; without one the hop completes here.
void DragGestureReducer::requestCommit(const DragSessionID& gestureID, Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || !isLocal(node->record.controller))
        return;
    auto& hop = *node->pendingHop;
    if (hop.awaitingCommit)
        return;
    // Checked while the token can still be rolled back, since after the CommitHop effect it
    // belongs to the engine.
    if (!hopsCleanly(node->record, hop.destination)) {
        abortPendingHop(gestureID, DragHopRefusal::participantsFull, std::nullopt, out);
        return;
    }
    if (!hop.engineToken) {
        completeCommittedHop(gestureID, out);
        return;
    }
    const uint64_t token = *hop.engineToken;
    // Cleared as it is handed over, so an abort during the wait sends no RollbackHop for a token
    // already in use.
    hop.engineToken.reset();
    hop.awaitingCommit = true;
    out.push_back(E::CommitHop{gestureID, token});
}

// Moves the record to the destination and tells everyone. The new record is computed before
// anything else changes, so a failure still finds the pending hop in place and can abort it
// normally.
void DragGestureReducer::completeCommittedHop(const DragSessionID& gestureID, Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || !isLocal(node->record.controller))
        return;
    DragGestureRecord next;
    try {
        next = node->record.hopped(node->pendingHop->destination);
    } catch (const DragGestureError&) {
        abortPendingHop(gestureID, DragHopRefusal::participantsFull, std::nullopt, out);
        return;
    }
    // The old host and generation are read before the record is replaced, and the hop is moved out
    // before it is reset, because the effects below need all three.
    const MachineID oldHost = node->record.host;
    const uint64_t oldGeneration = node->record.generation;
    const DragGestureNode::PendingHop hop = std::move(*node->pendingHop);
    node->pendingHop.reset();
    node->record = std::move(next);
    const DragGestureRecord& record = node->record;

    // Remote control follows the drag: give up the old host's pointer (taking ours back at the entry
    // when the drag comes home) and take the destination's.
    if (!isLocal(oldHost)) {
        out.push_back(E::ReleaseControl{
            oldHost, gestureID, isLocal(hop.destination) ? std::optional<Point>(hop.entry) : std::nullopt});
    }
    if (!isLocal(hop.destination)) {
        out.push_back(E::ClaimControl{hop.destination, hop.entry, gestureID, record.generation});
    }
    // A first hop goes from generation 0 to 1 and carries the manifest. A hop from 1 to 2 carries
    // none, and the receivers keep what they have.
    const std::optional<DragManifest> carried = record.generation == 1 ? node->manifest : std::nullopt;
    // Goes through the participants of the new record, not the old one, and each remote one gets
    // that same record.
    for (const MachineID& participant : record.participants) {
        if (isLocal(participant))
            continue;
        out.push_back(E::Send{Msg::CommitHop{hop.hopID, record, carried}, participant});
    }
    hopOutcomeEffects(gestureID, oldHost, oldGeneration, out);
    cancelHopDeadlines(gestureID, out);
    if (!node->keepaliveArmed) {
        node->keepaliveArmed = true;
        out.push_back(arm(gestureID, Deadline::keepaliveTick));
    }
}

// Shared by the controller and by participants applying a commit, so each Mac works out its own
// effects by comparing the old host with the new record. The caller must have stored that record
// already.
void DragGestureReducer::hopOutcomeEffects(const DragSessionID& gestureID, const MachineID& oldHost,
                                           uint64_t oldGeneration, Effects& out) {
    const DragGestureNode* node = find(gestureID);
    if (!node)
        return;
    const DragGestureRecord& record = node->record;
    // A host at generation 0 shows the drag where it began, not a ghost, so there is nothing to
    // retire. On a hop from 1 to 2 the old host retires the ghost of generation 1.
    if (isLocal(oldHost) && !isLocal(record.host) && oldGeneration != 0) {
        out.push_back(E::RetireGhost{gestureID, oldGeneration});
        out.push_back(feedback(DragGestureFeedback::PassedOn{record.host, gestureID}));
    }
    // Limited to generation 1 so that the source begins serving at the first hop and later commits
    // do not repeat it.
    if (isLocal(record.originalSource) && record.generation == 1 && node->manifest) {
        out.push_back(E::BeginServing{gestureID, *node->manifest});
    }
    if (isLocal(record.host))
        out.push_back(feedback(DragGestureFeedback::Arrived{oldHost, gestureID}));
}

// --- abandoning a hop -----------------------------------------------------------------------------

void DragGestureReducer::abortPendingHop(const DragSessionID& gestureID, DragHopRefusal reason,
                                         const std::optional<MachineID>& spared, Effects& out) {
    // The controller's way out of a hop. The gesture lives on with its present host, unless it was
    // created for this hop. The spared Mac, if given, is the one that refused or was lost and gets
    // no AbortHop.
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || !isLocal(node->record.controller))
        return;
    const DragGestureNode::PendingHop hop = std::move(*node->pendingHop);
    node->pendingHop.reset();
    const bool destinationSpared = spared && *spared == hop.destination;

    // Empty once requestCommit has passed the token on; then there is nothing to give back.
    if (hop.engineToken)
        out.push_back(E::RollbackHop{*hop.engineToken});
    cancelHopDeadlines(gestureID, out);
    // A destination that was never launched never heard of the hop.
    if (hop.launched && !destinationSpared) {
        if (isLocal(hop.destination)) {
            out.push_back(E::RetireGhost{gestureID, hop.pendingGeneration});
        } else {
            out.push_back(E::Send{Msg::AbortHop{hop.hopID, reason}, hop.destination});
        }
    }
    // The destination is handled above, so a launched one that is also a participant does not get
    // AbortHop twice.
    for (const MachineID& participant : node->record.participants) {
        if (isLocal(participant) || participant == hop.destination || (spared && participant == *spared))
            continue;
        out.push_back(E::Send{Msg::AbortHop{hop.hopID, reason}, participant});
    }
    if (isLocal(node->record.host)) {
        // The feedback names the Mac that refused or was lost where there is one, and the
        // destination otherwise.
        out.push_back(
            feedback(DragGestureFeedback::HopRefused{spared ? *spared : hop.destination, reason, gestureID}));
    }
    // The node may be erased here, so a caller must look it up again before using it, as
    // finishGesture does.
    if (hop.freshGesture) {
        nodes_.erase(gestureID);
        out.push_back(E::Forget{gestureID});
    }
}

// A probe or capture failed on the host. The controller aborts the hop itself; a participant
// reports the failure and then clears its own copy.
void DragGestureReducer::failHopAtHost(const DragSessionID& gestureID, DragHopRefusal reason, Effects& out) {
    const DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || !isLocal(node->record.host))
        return;
    if (!isLocal(node->record.controller)) {
        // Copied because acceptAbortHop takes the ID by reference and resets the hop that holds
        // it.
        const DragHopID hopID = node->pendingHop->hopID;
        out.push_back(E::Send{Msg::HopRefused{hopID, reason}, node->record.controller});
        out.push_back(
            feedback(DragGestureFeedback::HopRefused{node->pendingHop->destination, reason, gestureID}));
        // The refusal was shown just above, so no reason is passed and it does not appear twice.
        // The controller spares the sender of HopRefused, so this Mac has to clear the hop itself.
        acceptAbortHop(gestureID, hopID, std::nullopt, out);
        return;
    }
    abortPendingHop(gestureID, reason, std::nullopt, out);
}

// Clears a hop on a Mac that does not control it, either on AbortHop or after a failure of its
// own. Because the ID must match, a late abort for an earlier hop leaves a newer one alone.
void DragGestureReducer::acceptAbortHop(const DragSessionID& gestureID, const DragHopID& hopID,
                                        std::optional<DragHopRefusal> reason, Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node || !node->pendingHop || node->pendingHop->hopID != hopID)
        return;
    const DragGestureNode::PendingHop hop = std::move(*node->pendingHop);
    node->pendingHop.reset();
    if (reason && isLocal(node->record.host)) {
        out.push_back(feedback(DragGestureFeedback::HopRefused{hop.destination, *reason, gestureID}));
    }
    // Uses the pending generation, so only the arriving ghost is retired.
    if (isLocal(hop.destination) && hop.launched)
        out.push_back(E::RetireGhost{gestureID, hop.pendingGeneration});
    // Returns before the check for a planned release, since the node no longer exists.
    if (hop.freshGesture) {
        nodes_.erase(gestureID);
        out.push_back(E::Forget{gestureID});
        return;
    }
    // The host that lost its controller during the hop ends the gesture now the hop has settled.
    if (node->plannedReleasePending && isLocal(node->record.host)) {
        endAsParticipant(gestureID, DragGestureOutcome::Cancelled{DragCancelReason::controlLost}, out);
    }
}

// --- ending a gesture -----------------------------------------------------------------------------

void DragGestureReducer::finishGesture(const DragSessionID& gestureID, const DragGestureOutcome& outcome,
                                       const std::optional<MachineID>& spared, Effects& out) {
    // Ends the gesture for everyone, on the controller only. The test for a live node means that
    // the first outcome stands and later ones are ignored.
    DragGestureNode* node = find(gestureID);
    if (!node || !isLocal(node->record.controller) || !node->isLive())
        return;
    if (node->pendingHop) {
        // The hop is settled first so that its token, deadlines and ghost are cleaned up. If
        // Escape comes during the first hop of a new gesture, the abort erases the node and there
        // is nobody left to send Terminal to.
        abortPendingHop(gestureID, DragHopRefusal::cancelled, spared, out);
        node = find(gestureID);
        if (!node)
            return;
    }
    node->terminal = outcome;
    for (const MachineID& participant : node->record.participants) {
        if (isLocal(participant) || (spared && participant == *spared))
            continue;
        out.push_back(E::Send{Msg::Terminal{node->record, outcome}, participant});
    }
    out.push_back(cancel(gestureID, Deadline::keepaliveTick));
    if (!isLocal(node->record.host))
        out.push_back(E::RetireControlAsOrdinary{gestureID});
    applyTerminal(gestureID, outcome, out);
}

// The counterpart of finishGesture for a Mac that is not the controller. It closes the gesture on
// this Mac only and sends no message.
void DragGestureReducer::endAsParticipant(const DragSessionID& gestureID, const DragGestureOutcome& outcome,
                                          Effects& out) {
    const DragGestureNode* node = find(gestureID);
    if (!node || isLocal(node->record.controller) || !node->isLive())
        return;
    applyTerminal(gestureID, outcome, out);
}

// The closing step for both roles: it drops the hop, cancels the deadlines, emits the finishing
// effects and then keeps or erases the node.
void DragGestureReducer::applyTerminal(const DragSessionID& gestureID, const DragGestureOutcome& outcome,
                                       Effects& out) {
    DragGestureNode* node = find(gestureID);
    if (!node)
        return;
    if (node->pendingHop) {
        // On the controller finishGesture has already aborted the hop, so this serves
        // participants. A ghost still on its way here is retired separately from the one
        // FinishHost ends.
        const DragGestureNode::PendingHop hop = std::move(*node->pendingHop);
        node->pendingHop.reset();
        if (isLocal(hop.destination) && hop.launched)
            out.push_back(E::RetireGhost{gestureID, hop.pendingGeneration});
    }
    for (const Deadline kind : allDragGestureDeadlines)
        out.push_back(cancel(gestureID, kind));
    const DragGestureRecord& record = node->record;
    // A drag still at generation 0 on this Mac gives wasHost false and wasSource true: it is
    // finished as a source, since no ghost was hosted.
    const bool wasHost = isLocal(record.host) && record.generation != 0;
    const bool wasSource = isLocal(record.originalSource);
    if (wasHost)
        out.push_back(E::FinishHost{gestureID, record.generation, outcome});
    if (wasSource)
        out.push_back(E::FinishSource{gestureID, outcome});
    out.push_back(feedback(DragGestureFeedback::Ended{gestureID, outcome, wasHost, wasSource}));
    // A former host or source keeps its node, no longer live, until DrainFinished arrives. A Mac
    // with neither role forgets the gesture now.
    if (wasHost || wasSource) {
        node->terminal = outcome;
        node->draining = true;
    } else {
        nodes_.erase(gestureID);
        out.push_back(E::Forget{gestureID});
    }
}

void DragGestureReducer::handlePeerLoss(const MachineID& peer, DragCancelReason reason, bool controlLoss,
                                        Effects& out) {
    const DragGestureOutcome cancelled = DragGestureOutcome::Cancelled{reason};
    // Nothing can reach a peer whose link is gone; a lost remote control still leaves the link.
    const std::optional<MachineID> spared =
        reason == DragCancelReason::peerLost ? std::optional<MachineID>(peer) : std::nullopt;
    // Works from a list of IDs with a new lookup each time, because ending one gesture can erase
    // its node.
    for (const DragSessionID& gestureID : gestureIDs()) {
        DragGestureNode* node = find(gestureID);
        if (!node || !node->isLive())
            continue;
        const DragGestureRecord& record = node->record;
        // Ending now would cut off a hop that may still succeed. acceptAbortHop or the next
        // deadline carries out the delayed ending, and a commit of the hop calls it off.
        if (controlLoss && record.controller == peer && isLocal(record.host) && node->pendingHop) {
            node->plannedReleasePending = true;
            continue;
        }
        if (isLocal(record.controller)) {
            // A gesture cannot go on without its host or its source. A lost destination costs only
            // the hop, and any other participant can go without ending anything.
            if (peer == record.host || peer == record.originalSource) {
                finishGesture(gestureID, cancelled, spared, out);
            } else if (node->pendingHop && node->pendingHop->destination == peer) {
                abortPendingHop(gestureID, DragHopRefusal::peerLost, spared, out);
            }
            continue;
        }
        if (peer == record.controller) {
            // Without its controller a participant has nobody to ask, so it ends the gesture here.
            endAsParticipant(gestureID, cancelled, out);
        } else if (peer == record.originalSource &&
                   (isLocal(record.host) || (node->pendingHop && isLocal(node->pendingHop->destination)))) {
            // Losing the source matters to the Mac that shows the drag or is about to. It asks the
            // controller to cancel and stays live until the answer comes.
            out.push_back(E::Send{Msg::CancelRequest{gestureID, reason}, record.controller});
        }
    }
}

}  // namespace ferrovel
