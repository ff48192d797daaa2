// Drag seam candidates: numbering, the latch, the commit of a handed-over drag and its rollback.
#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"

namespace ferrovel {

using Action = EdgeCrossingEngine::Action;

// The counter holds the last token issued. restorePendingDragSeam() and raiseSeamTokenFloor() also
// write it, and both only move it up.
uint64_t EdgeCrossingEngine::issueToken() {
    // 0 never names a candidate: the successor of the largest token is 1.
    nextNativeDragCandidateToken_ += 1;
    // Unsigned addition wraps, so 18446744073709551615 + 1 gives 0 and is turned into 1.
    if (nextNativeDragCandidateToken_ == 0)
        nextNativeDragCandidateToken_ = 1;
    return nextNativeDragCandidateToken_;
}

std::vector<Action> EdgeCrossingEngine::offerLocalDragSeam(const MachineID& peer, double dx, double dy,
                                                           Point residual, uint64_t generation) {
    // The crossing is tried on a copy of the router to learn the entry point; the real pointer
    // stays put until commitBoundHop() teleports it.
    EdgeRouter probe = router_;
    probe.cross(peer, dx, dy);
    const Point entry = probe.localPoint(probe.cursor(), peer);
    const uint64_t token = issueToken();
    // A new offer replaces an earlier latch, whose token then no longer matches a commit. The
    // retry direction is taken from the reversed residual: a residual of (12, 3) passes (-12, -3)
    // on.
    dragCandidateLatch_ = DragCandidateLatch{token,
                                             router_.selfID(),
                                             peer,
                                             entry,
                                             router_.localPoint(router_.cursor(), router_.selfID()),
                                             dominantAxisDirection(Point{-residual.x, -residual.y}),
                                             generation};
    return {Action::dragSeam({token, router_.selfID(), peer, entry, generation})};
}

std::optional<EdgeCrossingEngine::DragSeamCandidate> EdgeCrossingEngine::pendingDragSeam() const {
    if (!dragCandidateLatch_)
        return std::nullopt;
    const auto& l = *dragCandidateLatch_;
    return DragSeamCandidate{l.token, l.owner, l.destination, l.entry, l.dragGeneration};
}

void EdgeCrossingEngine::restorePendingDragSeam(const DragSeamCandidate& candidate) {
    // The way back away from the seam on the owner: from the entry, as a point of the plane, to the
    // nearest point of the owner's screens.
    std::optional<Point> retryInward;
    const auto& machines = router_.placement().machines;
    // If either machine has left the placement there is no geometry to work from, so the candidate
    // is restored without a retry direction.
    if (machines.count(candidate.from) > 0 && machines.count(candidate.to) > 0) {
        const Point virtualEntry = router_.virtualPoint(candidate.entry, candidate.to);
        const Point clamped = router_.placement().machineUnionClamp(candidate.from, virtualEntry);
        // With the entry at (1004, 300) and the nearest owner point at (1000, 300), the difference
        // is (-4, 0), which points back into the owner.
        retryInward = dominantAxisDirection(Point{clamped.x - virtualEntry.x, clamped.y - virtualEntry.y});
    }
    // The candidate carries no source point, so the current local cursor takes that place in the
    // latch.
    dragCandidateLatch_ = DragCandidateLatch{candidate.token,
                                             candidate.from,
                                             candidate.to,
                                             candidate.entry,
                                             router_.localCursor(),
                                             retryInward,
                                             candidate.activityGeneration};
    // Keeps issueToken() from handing out the restored number again: restoring token 7 with the
    // counter at 3 makes the next token 8.
    if (nextNativeDragCandidateToken_ < candidate.token)
        nextNativeDragCandidateToken_ = candidate.token;
    suppressUntilRetreat(retryInward, candidate.to);
}

void EdgeCrossingEngine::raiseSeamTokenFloor(uint64_t floor) {
    nextNativeDragCandidateToken_ = std::max(nextNativeDragCandidateToken_, floor);
}

bool EdgeCrossingEngine::commitBoundHop(uint64_t token, bool primaryButtonHeld) {
    const auto& machines = router_.placement().machines;
    // Everything is checked before any state changes: the button is still held, the token names
    // the current candidate, the pointer is still on the owner and the destination is still
    // placed. A refusal keeps the latch, so rollbackHop() can still withdraw the candidate by its
    // token.
    if (!primaryButtonHeld || !dragCandidateLatch_ || dragCandidateLatch_->token != token ||
        activeMachine() != dragCandidateLatch_->owner || machines.empty() ||
        machines.count(dragCandidateLatch_->destination) == 0) {
        return false;
    }
    const DragCandidateLatch latch = *dragCandidateLatch_;
    // Progress, dwell and pending crossings were gathered on the machine being left; kept, they
    // would count toward a further crossing from the new position.
    gate_.reset();
    forwardFunnelLatch_.reset();
    endRetreatSuppression();
    returnProgress_ = 0;
    hopProgress_ = 0;
    hopSeamOutward_.reset();
    hopDestination_.reset();
    returnDwellSince_.reset();
    crossPendingSince_.reset();
    router_.teleportTo(latch.destination, latch.entry);
    remoteSince_.reset();
    // Arriving home needs no return tracking. Arriving on a peer arms the return guard and starts
    // the shadow cursor from the router's cursor, which must be read after the teleport.
    if (latch.destination == router_.selfID()) {
        returnGuardArmed_ = false;
        shadowCursor_.reset();
        returnSeamHomeward_.reset();
    } else {
        returnGuardArmed_ = true;
        shadowCursor_ = router_.cursor();
        returnSeamHomeward_ = latch.retryInward;
    }
    // Keeps the source and its point under the same token, so rollbackHop() can still undo the hop
    // once the latch is gone.
    committedNativeDragHop_ =
        CommittedNativeDragHop{latch.token,          latch.owner,       latch.destination,
                               latch.dragGeneration, latch.sourceEntry, latch.retryInward};
    dragCandidateLatch_.reset();
    return true;
}

bool EdgeCrossingEngine::rollbackHopOfEndedDrag(uint64_t token) {
    // Demanding a matching latch first limits this to a candidate not yet committed; a committed
    // hop is left alone and gives false.
    if (!dragCandidateLatch_ || dragCandidateLatch_->token != token || !rollbackHop(token))
        return false;
    // Read after the rollback, because that is where suppression is requested. Plain assignment
    // also lets a false result clear an earlier hold.
    heldForUntransferableDrag_ = crossSuppressedUntilRetreat_ && isLocalActive();
    return true;
}

bool EdgeCrossingEngine::rollbackHop(uint64_t token) {
    // A token can name a candidate still waiting or a hop already made. Here the pointer was not
    // teleported, so withdrawing the latch and holding off a new crossing is enough.
    if (dragCandidateLatch_ && dragCandidateLatch_->token == token) {
        // Copied first, since the reset destroys the latch whose fields are needed below.
        const DragCandidateLatch latch = *dragCandidateLatch_;
        dragCandidateLatch_.reset();
        suppressUntilRetreat(latch.retryInward, latch.destination);
        // A hop between two peers must not be offered again until the pointer retreats on the owner.
        if (latch.owner != router_.selfID() && latch.destination != router_.selfID()) {
            nativeDragRetryGuard_ = NativeDragRetryGuard{latch.owner, latch.destination, latch.dragGeneration,
                                                         latch.retryInward, 0};
        }
        returnProgress_ = 0;
        hopProgress_ = 0;
        hopSeamOutward_.reset();
        hopDestination_.reset();
        returnDwellSince_.reset();
        return true;
    }
    const auto& machines = router_.placement().machines;
    // A committed hop is undone only while the pointer is still on its destination and the source
    // is still placed. If the pointer has moved on to another machine, nothing changes and the
    // result is false.
    if (committedNativeDragHop_ && committedNativeDragHop_->token == token &&
        activeMachine() == committedNativeDragHop_->destination && !machines.empty() &&
        machines.count(committedNativeDragHop_->sourceHost) > 0) {
        const CommittedNativeDragHop hop = *committedNativeDragHop_;
        router_.teleportTo(hop.sourceHost, hop.sourceEntry);
        committedNativeDragHop_.reset();
        crossPendingSince_.reset();
        returnProgress_ = 0;
        hopProgress_ = 0;
        hopSeamOutward_.reset();
        hopDestination_.reset();
        returnDwellSince_.reset();
        remoteSince_.reset();
        // Asked after the teleport, so the answer is about the source. Undoing a hop between two
        // peers lands on a peer again, which needs the return guard and a shadow cursor at the
        // restored position.
        if (isLocalActive()) {
            shadowCursor_.reset();
            returnSeamHomeward_.reset();
        } else {
            returnGuardArmed_ = true;
            shadowCursor_ = router_.cursor();
        }
        // Unlike the candidate case above, the retry guard is set here for every undone hop,
        // including one that started on this Mac.
        nativeDragRetryGuard_ =
            NativeDragRetryGuard{hop.sourceHost, hop.destination, hop.activityGeneration, hop.retryInward, 0};
        return true;
    }
    return false;
}

}  // namespace ferrovel
