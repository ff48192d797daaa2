// The effects that take more than one call: sends and their refusals, committing a hop, claiming and
// releasing the other Mac's control, the mouse-up, and retiring a ghost.
#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

// Carries out effects that need several calls, and reports failures back to the reducer as new
// inputs instead of returning them. Those inputs are queued while perform runs, so the rest of the
// effect list finishes first. Per gesture, commitHop stores the seam token, claimControl consumes
// it and stores the generation, and routeMouseUp reads that generation. Within one list,
// releaseControl leaves the released peer in Call for a later claimControl.
void DragGestureOwner::send(const DragGestureMessage& message, const MachineID& to) {
    const DragHandoffSendOutcome outcome = transport_->sendGesture(message, to);
    if (!outcome.didSend())
        sendRefused(message, to, outcome);
}

void DragGestureOwner::sendRefused(const DragGestureMessage& message, const MachineID& to,
                                   const DragHandoffSendOutcome& outcome) {
    using M = DragGestureMessage;
    DebugTrace::log(traceCategory, [&] {
        return "send refused msg=" + message.traceLabel() + " outcome=" + describe(outcome);
    });
    // An undelivered notice is only traced; it fails neither a hop nor a gesture.
    if (std::holds_alternative<M::HopNotice>(message.value))
        return;
    // Without a session the whole link counts as lost, so a single LinkLost replaces the hop and
    // gesture failures below.
    if (outcome.kind == DragHandoffSendOutcome::Kind::noSession) {
        submit(DragGestureInput::LinkLost{to}, false);
        return;
    }
    const std::optional<DragHopRefusal> refusal = dragHopRefusal(outcome);
    if (!refusal)
        return;
    const std::optional<DragHopID> hopID = message.hopID();
    // A hop this Mac drives fails exactly as if the destination had refused it.
    if (hopID && reducer_.gestureForPendingHop(*hopID))
        submit(DragGestureInput::Message{M::HopRefused{*hopID, *refusal}, to, facts()}, false);

    // One refused message can queue two inputs, HopRefused and then SendFailed. During a turn the
    // first is only queued, so the lookups here still see the table with the hop in it.
    std::optional<DragSessionID> gestureID;
    if (hopID && !message.gestureID()) {
        gestureID = reducer_.gestureForHop(*hopID);
    } else if (!std::holds_alternative<M::DragActivity>(message.value)) {
        // A gesture the reducer no longer holds gets no SendFailed.
        if (const auto named = message.gestureID(); named && reducer_.nodes().contains(*named))
            gestureID = named;
    }
    if (gestureID)
        submit(DragGestureInput::SendFailed{*gestureID, to}, false);
}

void DragGestureOwner::commitHop(const DragSessionID& gestureID, uint64_t token) {
    const auto it = reducer_.nodes().find(gestureID);
    if (it == reducer_.nodes().end() || !it->second.pendingHop) {
        DebugTrace::log(traceCategory, "commit asked for a hop that is already gone");
        // The seam token outlives the hop it was meant for, so it is rolled back here even though
        // no input follows.
        seams_->rollbackSeam(token);
        return;
    }
    const DragHopID hopID = it->second.pendingHop->hopID;
    // A boundary already held by this same gesture is no obstacle; only a different holder refuses
    // the commit.
    if (const auto holder = input_->committedGestureID(); holder && *holder != gestureID) {
        DebugTrace::log(traceCategory, "commit refused: the input boundary belongs to another gesture");
        seams_->rollbackSeam(token);
        submit(
            DragGestureInput::HopCommitRefused{gestureID, hopID, DragHopRefusal::boundaryHeldByAnotherDrag},
            true);
        return;
    }
    if (seams_->commitSeam(token)) {
        // Kept so that claimControl can undo the crossing if the claim is refused. The urgent
        // input below puts the result ahead of everything already waiting.
        committedSeamTokens_[gestureID] = token;
        submit(DragGestureInput::HopCommitted{gestureID, hopID}, true);
    } else {
        // The engine did not cross: nothing to roll back.
        submit(DragGestureInput::HopCommitRefused{gestureID, hopID, DragHopRefusal::pointerDidNotCross},
               true);
    }
}

void DragGestureOwner::claimControl(const DragGestureEffect::ClaimControl& claim, Call& call) {
    std::optional<uint64_t> token;
    // The token is taken out whether or not the claim succeeds, so it serves one claim at most.
    if (const auto it = committedSeamTokens_.find(claim.gestureID); it != committedSeamTokens_.end()) {
        token = it->second;
        committedSeamTokens_.erase(it);
    }
    if (control_->claimControl(claim.peer, claim.entry, claim.gestureID)) {
        // Recorded only for an accepted claim, because routeMouseUp later presents this generation
        // to the input authority.
        boundaryGenerations_[claim.gestureID] = claim.generation;
        input_->commitControl(claim.peer, claim.entry, claim.gestureID, claim.generation,
                              call.releasedPeer.has_value());
        return;
    }
    DebugTrace::log(traceCategory, "control claim refused after the engine committed");
    if (token)
        seams_->rollbackSeam(*token);
    if (call.releasedPeer) {
        // The Mac released earlier in this list gets its control back where its pointer is.
        const Point at = seams_->localCursor(*call.releasedPeer).value_or(claim.entry);
        (void)control_->claimControl(*call.releasedPeer, at, claim.gestureID);
    }
    submit(DragGestureInput::ClaimRefused{claim.gestureID}, false);
}

void DragGestureOwner::releaseControl(const DragGestureEffect::ReleaseControl& release, Call& call) {
    control_->releaseControl(release.peer, release.gestureID);
    if (release.homeEntry) {
        // The committed drag is released only if this gesture holds the input boundary; otherwise
        // control comes home as ordinary control. Without a homeEntry neither call is made.
        if (input_->committedGestureID() == release.gestureID) {
            (void)input_->releaseCommittedDrag(release.gestureID, *release.homeEntry);
        } else {
            input_->returnOrdinaryControlHome(*release.homeEntry, release.gestureID);
        }
    }
    // Set last, so a releaseControl that throws leaves it empty and a later claim in the list does
    // not try to restore that peer.
    call.releasedPeer = release.peer;
}

void DragGestureOwner::routeMouseUp(const DragSessionID& gestureID, const MachineID& to) {
    // A mouse-up meant for this Mac needs no routing.
    if (to == localMachineID_)
        return;
    // Only the generation of the last accepted claim can match the boundary; 0 never does.
    const auto it = boundaryGenerations_.find(gestureID);
    input_->routeMouseUp(gestureID, it == boundaryGenerations_.end() ? 0 : it->second);
}

void DragGestureOwner::retireGhost(const DragSessionID& gestureID, uint64_t generation) {
    const auto session = payload_->ghostSession(gestureID);
    // A request with another generation than the session's leaves the ghost alone, so a late
    // retire cannot take down its successor.
    if (!session || !session->holdsProxy || session->hostGeneration != generation)
        return;
    payload_->retireGhost(gestureID);
    if (!session->acceptedDrop)
        payload_->noteCarriedBack();
    // Read again, since retiring may have changed or removed the session; the outcome noted below
    // rests on this second reading.
    const auto after = payload_->ghostSession(gestureID);
    if (!after || !after->hosts)
        return;
    const bool accepted = after->acceptedDrop;
    DebugTrace::log("drag-payload", [accepted] {
        return std::string("crossed drops of this gesture end as ") + (accepted ? "accepted" : "abandoned");
    });
    if (accepted) {
        payload_->noteDropAccepted(gestureID);
    } else {
        payload_->noteDropAbandoned(gestureID);
    }
}

}  // namespace ferrovel
