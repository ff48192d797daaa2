// Local pointer movement while this Mac is active: pushes against an edge, the dwell gate and the
// crossing to a neighbour.
#include <cmath>

#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"

namespace ferrovel {

using Action = EdgeCrossingEngine::Action;
using Resolution = EdgeCrossingEngine::ForwardResolution;

// The checks run in a fixed order and the first one that stops the push returns: baseline,
// residual, destination, screen lock, retreat suppression, refusal, dwell gate, speed, physical
// edge, drag. Only a push that passes them all reaches the crossing at the end, which resets the
// state the return path in onRemoteMove starts from.
std::vector<Action> EdgeCrossingEngine::onLocalMove(Point absolute, double dx, double dy, uint64_t now,
                                                    bool duringDrag,
                                                    std::optional<uint64_t> transferableDragGeneration) {
    // Without a generation, onRemoteMove treats a drag as one that cannot be handed over, so a
    // drag arriving by this route stays pinned on the peer.
    if (!isLocalActive())
        return onRemoteMove(dx, dy, now, duringDrag, std::nullopt);

    // With no earlier cursor to compare against, the whole of dx, dy could look like a push, so
    // the first sample only sets the position.
    if (!hasLocalBaseline_) {
        router_.syncLocal(absolute);
        hasLocalBaseline_ = true;
        if (crossSuppressedUntilRetreat_ && !retreatAnchor_)
            retreatAnchor_ = router_.cursor();
        return {};
    }

    // Must be read before syncLocal replaces the cursor, because the residual below depends on how
    // far the cursor really moved.
    const Point before = router_.cursor();
    router_.syncLocal(absolute);
    const Point cursor = router_.cursor();

    // A suppression ends once the pointer has moved far enough back from where it began.
    if (crossSuppressedUntilRetreat_) {
        if (!retreatAnchor_)
            retreatAnchor_ = cursor;
        const Point travel{cursor.x - retreatAnchor_->x, cursor.y - retreatAnchor_->y};
        // With a known direction only the movement along it counts. For an inward of (-1, 0) and a
        // travel of (-40, 200) the retreat is 40, and the 200 sideways adds nothing.
        const double retreat = retreatInward_ ? travel.x * retreatInward_->x + travel.y * retreatInward_->y
                                              : std::max(std::abs(travel.x), std::abs(travel.y));
        if (retreat >= config_.retreatDistance)
            endRetreatSuppression();
    }

    // The residual is the part of the motion the screens absorbed: the push against an edge.
    const Point moved{cursor.x - before.x, cursor.y - before.y};
    // If dx is 12 and the cursor could move only 2 before the screen ended, r.x is 10 and the move
    // counts as a push on x, with 2 kept in along.
    Point r{dx - moved.x, dy - moved.y};
    const bool pushX = std::abs(r.x) >= 0.5;
    const bool pushY = std::abs(r.y) >= 0.5;
    double along = 0;
    if (pushX && pushY) {
        // In a corner only the stronger axis survives, and a tie goes to x. A residual of (6, -9)
        // becomes (0, -9), so one edge is tested and along is the vertical movement.
        if (std::abs(r.x) >= std::abs(r.y)) {
            r.y = 0;
            along = moved.x;
        } else {
            r.x = 0;
            along = moved.y;
        }
    } else if (pushX) {
        along = moved.x;
    } else if (pushY) {
        along = moved.y;
    } else {
        forwardFunnelLatch_.reset();
        recordForward(Resolution::Kind::notPinned, nullptr);
        gate_.sample(std::nullopt, now);
        return {};
    }

    // The destination, read in place from the funnel latch where one is kept.
    std::optional<EdgeRouteDestination> unlatched;
    const EdgeRouteDestination* destination = nullptr;
    // While the push keeps its direction, the latched destination is reused even if the pointer
    // slides along the edge. A change of direction looks it up again, and a failed lookup is not
    // latched, so the next push retries. The dereference relies on r being non-zero, which the
    // half-unit test above ensures.
    if (config_.edgeFunnelingEnabled && !duringDrag) {
        const Point outward = *dominantAxisDirection(r);
        if (!forwardFunnelLatch_ || forwardFunnelLatch_->outward != outward) {
            if (auto found = router_.destinationBeyond(cursor, r, true))
                forwardFunnelLatch_ = FunnelLatch{std::move(*found), outward};
            else
                forwardFunnelLatch_.reset();
        }
        if (forwardFunnelLatch_)
            destination = &forwardFunnelLatch_->destination;
    } else {
        // Dropping the latch here means the first push after a drag looks its destination up
        // afresh.
        forwardFunnelLatch_.reset();
        if (auto peer = router_.peerBeyond(cursor, r, false)) {
            unlatched = EdgeRouteDestination::peer(std::move(*peer));
            destination = &*unlatched;
        }
    }
    const bool towardPeer = destination && destination->kind() == EdgeRouteDestination::Kind::peer;

    if (lockedToScreen_) {
        std::vector<Action> actions;
        if (towardPeer)
            actions.push_back(Action::feed(destination->machine(), ControlInput::edgeApproach()));
        // Cleared only after the action is built, because destination may point into the latch.
        forwardFunnelLatch_.reset();
        recordForward(Resolution::Kind::lockedToScreen, nullptr);
        gate_.reset();
        return actions;
    }

    // Letting a push through here does not end the suppression; it stays set for later pushes
    // until a retreat or a crossing clears it.
    if (crossSuppressedUntilRetreat_) {
        // A push toward another edge, or toward another Mac than the one left, is not held back.
        bool held = true;
        // The held edge lies opposite the inward direction: with an inward of (-1, 0), pushes
        // toward (1, 0) are held and a push up or down passes.
        if (retreatInward_ && (r.x != 0 || r.y != 0) &&
            *dominantAxisDirection(r) != Point{-retreatInward_->x, -retreatInward_->y}) {
            held = false;
        } else if (retreatPeer_ && destination && *retreatPeer_ != destination->machine()) {
            held = false;
        }
        if (held) {
            recordForward(Resolution::Kind::suppressedByRetreatGuard,
                          destination ? &destination->machine() : nullptr);
            gate_.reset();
            return {};
        }
    }

    if (!destination) {
        recordForward(Resolution::Kind::noDestination, nullptr);
        gate_.sample(std::nullopt, now);
        return {};
    }
    const MachineID& p = destination->machine();
    // The destination is a machine but not one the pointer can cross to, so nothing is fed to it
    // and the gate starts over.
    if (!towardPeer) {
        recordForward(Resolution::Kind::blocked, &p);
        gate_.reset();
        return {};
    }
    // The peer still hears of the approach, but the gate is reset on every such push, so pushing
    // against it never leads to a crossing.
    if (peersNotAcceptingControl_.count(p) > 0) {
        recordForward(Resolution::Kind::wall, &p);
        gate_.reset();
        return {Action::feed(p, ControlInput::edgeApproach())};
    }

    // An output that is neither approaching nor cross ends the move with no action and no recorded
    // resolution.
    const auto sample = gate_.sample(p, now);
    if (sample.kind() == EdgeCrossingGate::Output::Kind::approaching) {
        recordForward(Resolution::Kind::approaching, &p);
        return {Action::feed(p, ControlInput::edgeApproach())};
    }
    if (sample.kind() != EdgeCrossingGate::Output::Kind::cross)
        return {};

    // The dwell has passed. A pointer that hit the edge at speed, or one the screens stopped short of
    // the physical edge, waits for a fresh dwell.
    if (std::abs(along) >= 8) {
        recordForward(Resolution::Kind::arrivedTooFast, &p);
        return {Action::feed(p, ControlInput::edgeApproach())};
    }
    if (!isAtPhysicalEdge(absolute, r)) {
        recordForward(Resolution::Kind::notAtPhysicalEdge, &p);
        return {Action::feed(p, ControlInput::edgeApproach())};
    }

    // A drag never moves the pointer across here. Whether it is pinned or offered, the suppression
    // that follows keeps further pushes at the same edge from repeating the outcome until the
    // pointer retreats.
    if (duringDrag) {
        const auto inward = dominantAxisDirection(Point{-r.x, -r.y});
        std::vector<Action> actions;
        if (!transferableDragGeneration) {
            recordForward(Resolution::Kind::dragPinned, &p);
            actions.push_back(Action::feed(p, ControlInput::edgeApproach()));
        } else if (dragCandidateLatch_) {
            // A candidate is already waiting, so no second offer is made and no action is
            // returned.
            recordForward(Resolution::Kind::dragPinned, &p);
        } else {
            recordForward(Resolution::Kind::dragHandoffOffered, &p);
            actions = offerLocalDragSeam(p, dx, dy, r, *transferableDragGeneration);
        }
        suppressUntilRetreat(inward, p);
        heldForUntransferableDrag_ = !transferableDragGeneration;
        return actions;
    }

    recordForward(Resolution::Kind::crossed, &p);
    const MachineID target = p;  // p lives in the latch, cleared here
    forwardFunnelLatch_.reset();
    // Crossing comes before the entry is computed, since the entry is the router's new cursor
    // expressed in the target's own coordinates.
    router_.cross(target, dx, dy);
    endRetreatSuppression();
    const Point entry = router_.localPoint(router_.cursor(), target);
    crossPendingSince_ = std::pair{target, now};
    // The return guard starts armed with no progress, so the way back has to be earned from zero.
    // Home lies opposite the push: leaving with r = (10, 0) gives a homeward of (-1, 0).
    returnGuardArmed_ = true;
    returnProgress_ = 0;
    hopProgress_ = 0;
    hopSeamOutward_.reset();
    hopDestination_.reset();
    returnDwellSince_.reset();
    returnSeamHomeward_ = dominantAxisDirection(Point{-r.x, -r.y});
    shadowCursor_ = router_.cursor();
    return {Action::feed(target, ControlInput::edgeCross(entry)),
            Action::transition({target, std::nullopt, entry})};
}

}  // namespace ferrovel
