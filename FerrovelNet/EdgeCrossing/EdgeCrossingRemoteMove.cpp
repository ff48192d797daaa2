// Movement while a peer is the driven Mac: ordinary moves on its screens, hops straight to a third
// Mac and the return ladder that brings the pointer home.
#include <algorithm>
#include <cmath>

#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"

namespace ferrovel {

using Action = EdgeCrossingEngine::Action;
using Rung = EdgeCrossingEngine::ReturnLadderRung;

namespace {

double dot(Point a, Point b) {
    return a.x * b.x + a.y * b.y;
}

Point negated(Point v) {
    return Point{-v.x, -v.y};
}

double largerMagnitude(Point v) {
    return std::max(std::abs(v.x), std::abs(v.y));
}

// How far a push of d goes along a direction (away from it when `against`), never negative; without
// a direction, the larger component.
double pushAlong(Point d, const std::optional<Point>& direction, bool against) {
    if (!direction)
        return largerMagnitude(d);
    // For d = (5, -3) and a direction of (-1, 0) the dot product is -5: the result is 0 along the
    // direction and 5 against it.
    return std::max(0.0, against ? -dot(d, *direction) : dot(d, *direction));
}

// Splits one push at the screen boundary. The return and hop guards add up only the overshoot and
// use the travel to reject pushes that were still on their way to the edge.
struct ShadowPush {
    double travel = 0;     // how far the shadow cursor moved toward the edge
    double overshoot = 0;  // how far the push went past it
};

// From base x 95, a push to p at 107 clamped to c at 100 gives a travel of 5 and an overshoot of 7
// along (1, 0). The absolute values make the result the same whichever way the direction points.
ShadowPush measure(Point base, Point p, Point c, const std::optional<Point>& direction) {
    const Point moved{c.x - base.x, c.y - base.y};
    const Point past{p.x - c.x, p.y - c.y};
    if (!direction)
        return {largerMagnitude(moved), largerMagnitude(past)};
    return {std::abs(dot(moved, *direction)), std::abs(dot(past, *direction))};
}

}  // namespace

// The entry of a crossing lies outside the active screens, so its offset from the clamped point
// shows which side was left: an entry at (1925, 400) clamped to (1919, 400) gives (6, 0), so (1,
// 0). An entry the clamp leaves unchanged yields a zero vector, and callers have fallbacks for a
// missing direction.
std::optional<Point> EdgeCrossingEngine::seamOutwardDirection(const EdgeTransition& transition) const {
    const Point inside = router_.clampPointWithinActive(transition.entry);
    return dominantAxisDirection(Point{transition.entry.x - inside.x, transition.entry.y - inside.y});
}

// Counts how far a drag has moved back since its offer was refused; once the guard is gone,
// hopToThirdMac may offer the same drag again. Steps the other way add 0 and never subtract: with
// a retreatDistance of 40, steps of 25, -10 and 15 clear it.
void EdgeCrossingEngine::upkeepRetryGuard(double dx, double dy, std::optional<uint64_t> generation) {
    if (!nativeDragRetryGuard_ || nativeDragRetryGuard_->source != activeMachine() || !generation ||
        *generation != nativeDragRetryGuard_->activityGeneration) {
        return;
    }
    nativeDragRetryGuard_->progress += pushAlong(Point{dx, dy}, nativeDragRetryGuard_->inward, false);
    if (nativeDragRetryGuard_->progress >= config_.retreatDistance)
        nativeDragRetryGuard_.reset();
}

// Sorts each move into one of four outcomes: an ordinary move, a push held by the screen lock, a
// hop to a third Mac, or a step on the return ladder. It returns nothing while this Mac is active,
// which also keeps it and onLocalMove from calling each other in a loop.
std::vector<Action> EdgeCrossingEngine::onRemoteMove(double dx, double dy, uint64_t now, bool duringDrag,
                                                     std::optional<uint64_t> peerTransferableDragGeneration) {
    if (isLocalActive())
        return {};
    // Kept from before any pinning, because climbReturnLadder needs it to work out the step that
    // lands the pointer at home.
    const Point cursorBefore = router_.cursor();
    const Point d{dx, dy};

    upkeepRetryGuard(dx, dy, peerTransferableDragGeneration);

    std::optional<EdgeTransition> transition = router_.probe(dx, dy);
    // Tried only when the probe finds no transition and the step would leave the active screens. A
    // destination that is not a peer is ignored.
    if (!transition && config_.edgeFunnelingEnabled && !duringDrag) {
        const Point target{cursorBefore.x + dx, cursorBefore.y + dy};
        if (router_.clampPointWithinActive(target) != target) {
            const auto destination = router_.destinationBeyond(cursorBefore, d, true);
            if (destination && destination->kind() == EdgeRouteDestination::Kind::peer) {
                // The crossing is played on a copy to obtain its transition, so the real cursor
                // stays put until the guards agree.
                EdgeRouter copy = router_;
                transition = copy.cross(destination->machine(), dx, dy);
            }
        }
    }
    // Ending up on the machine that is already active is no crossing, so it is handled as an
    // ordinary move.
    if (transition && transition->to == activeMachine())
        transition.reset();

    if (!transition) {
        router_.move(dx, dy);
        // The hold begins when a push toward home meets the screen lock, and it lifts after enough
        // movement away from home. Movement toward home adds nothing to it.
        if (lockHomeSeamHold_) {
            lockHomeSeamHold_->second += pushAlong(d, returnSeamHomeward_, true);
            if (lockHomeSeamHold_->second >= config_.retreatDistance)
                lockHomeSeamHold_.reset();
        }
        if (returnGuardArmed_) {
            // Moving away from a seam erodes the progress built against it.
            const double returnBefore = returnProgress_;
            const double hopBefore = hopProgress_;
            // With 30 of progress and a homeward of (-1, 0), a dx of 12 leaves 18 and a dx of 50
            // leaves 0. When no direction is known, the larger component of any move erodes it.
            returnProgress_ = std::max(0.0, returnBefore - pushAlong(d, returnSeamHomeward_, true));
            hopProgress_ = std::max(0.0, hopBefore - pushAlong(d, hopSeamOutward_, true));
            if (returnProgress_ != returnBefore)
                record(Rung::returnEroded(returnBefore, returnProgress_, dx, dy));
            else if (hopProgress_ != hopBefore)
                record(Rung::hopEroded(hopBefore, hopProgress_, dx, dy));
        }
        shadowStep(dx, dy);
        // The dwell has to be unbroken: a single move that does not press on a seam restarts it.
        returnDwellSince_.reset();
        return {};
    }

    // Progress is wiped rather than paused, so a push made while locked gives no head start after
    // unlocking.
    if (lockedToScreen_) {
        returnProgress_ = 0;
        hopProgress_ = 0;
        hopSeamOutward_.reset();
        hopDestination_.reset();
        returnDwellSince_.reset();
        if (transition->to == router_.selfID())
            lockHomeSeamHold_ = std::pair{activeMachine(), 0.0};
        else
            lockHomeSeamHold_.reset();
        record(Rung::of(Rung::Kind::lockedToScreen));
        shadowStep(dx, dy);
        // The shadow cursor has taken the step separately; the real one is kept on the active
        // screens.
        router_.pinWithinActive(dx, dy);
        return {};
    }

    if (transition->to != router_.selfID())
        return hopToThirdMac(transition->to, *transition, dx, dy, now, duringDrag,
                             peerTransferableDragGeneration);
    return climbReturnLadder(*transition, cursorBefore, dx, dy, now, duringDrag,
                             peerTransferableDragGeneration);
}

namespace {

// Within the grace after arriving; a clock behind the arrival counts as within unless there is no grace.
bool withinGrace(std::optional<uint64_t> remoteSince, uint64_t now, uint64_t grace) {
    // With an arrival at 1000 and a grace of 500, a time of 1400 is within and 1500 is not.
    // Testing for an earlier clock first keeps the unsigned subtraction from wrapping.
    if (!remoteSince || grace == 0)
        return false;
    return now < *remoteSince || now - *remoteSince < grace;
}

}  // namespace

// Moves control from the active peer to q without passing through this Mac. Armed, it needs enough
// overshoot against one seam first; unarmed, it goes straight on. A drag with a generation then
// ends in an offer, anything else in a real crossing.
std::vector<Action> EdgeCrossingEngine::hopToThirdMac(const MachineID& q, const EdgeTransition& transition,
                                                      double dx, double dy, uint64_t now, bool duringDrag,
                                                      std::optional<uint64_t> generation) {
    const Point d{dx, dy};
    returnDwellSince_.reset();
    // These refusals build no progress and feed nothing to either Mac, though both cursors still
    // follow the push.
    if ((duringDrag && !generation) || peersNotAcceptingControl_.count(q) > 0 ||
        withinGrace(remoteSince_, now, config_.returnCrossGraceNanos)) {
        shadowStep(dx, dy);
        router_.pinWithinActive(dx, dy);
        return {};
    }
    const auto seamOutward = seamOutwardDirection(transition);
    // The push direction can stand in for the outward side but not for the inward one, so after a
    // hop with no derivable seam the homeward direction is left unset.
    const std::optional<Point> outward = seamOutward ? seamOutward : dominantAxisDirection(d);
    const std::optional<Point> inward = seamOutward ? std::optional(negated(*seamOutward)) : std::nullopt;

    if (returnGuardArmed_) {
        // Progress belongs to one destination and one seam. Pushing toward another Mac or another
        // side starts again from 0.
        if (hopDestination_ != q || hopSeamOutward_ != outward) {
            hopProgress_ = 0;
            hopDestination_ = q;
            hopSeamOutward_ = outward;
        }
        const Point base = shadowCursor_.value_or(router_.cursor());
        const Point p{base.x + dx, base.y + dy};
        const Point c = router_.clampPointWithinActive(p);
        shadowCursor_ = c;
        const ShadowPush push = measure(base, p, c, outward);
        bool taken = false;
        // Only pushes that begin near the edge and end on it count. With a retreatDistance of 40,
        // overshoots of 15 give 15, 30 and 45, so the third push qualifies.
        if (outward && push.travel <= 8 && isAtVirtualEdge(c, *outward)) {
            hopProgress_ += push.overshoot;
            if (hopProgress_ >= config_.retreatDistance) {
                // The shadow has passed, but the real cursor may lag behind it. If this step would
                // still carry it 8 or more toward the edge, it was not resting there.
                const Point clamped = router_.clampedWithinActive(dx, dy);
                const Point travel{clamped.x - router_.cursor().x, clamped.y - router_.cursor().y};
                if (std::abs(dot(travel, *outward)) >= 8)
                    hopProgress_ = 0;  // arrived too fast: start over
                else
                    taken = true;
            }
        }
        if (!taken) {
            router_.pinWithinActive(dx, dy);
            return {};
        }
    }

    // Read before the crossing below changes the active machine, since the exit must be fed to the
    // Mac being left.
    const MachineID previous = activeMachine();
    if (duringDrag && generation) {
        // A drag that can be handed over is offered to q instead of moving the pointer there.
        const bool refusedBefore = nativeDragRetryGuard_ && nativeDragRetryGuard_->source == previous &&
                                   nativeDragRetryGuard_->destination == q &&
                                   nativeDragRetryGuard_->activityGeneration == *generation;
        // One candidate may be pending at a time, and an offer refused for the same source,
        // destination and generation is not repeated while the retry guard lasts.
        if (dragCandidateLatch_ || refusedBefore) {
            router_.pinWithinActive(dx, dy);
            return {};
        }
        // The copy shows where the pointer would enter q, while the real cursor stays on the
        // previous Mac until the offer is settled.
        EdgeRouter copy = router_;
        copy.cross(q, dx, dy);
        const Point entry = copy.localPoint(copy.cursor(), q);
        // The same token goes into the latch and the action, which ties the offer to its
        // candidate.
        const uint64_t token = issueToken();
        dragCandidateLatch_ = DragCandidateLatch{token,
                                                 previous,
                                                 q,
                                                 entry,
                                                 router_.localPoint(router_.cursor(), previous),
                                                 outward ? std::optional(negated(*outward)) : std::nullopt,
                                                 *generation};
        router_.pinWithinActive(dx, dy);
        hopProgress_ = 0;
        returnDwellSince_.reset();
        return {Action::dragSeam({token, previous, q, entry, *generation})};
    }

    if (!router_.cross(q, dx, dy))
        router_.move(dx, dy);
    const Point entry = router_.localPoint(router_.cursor(), q);
    crossPendingSince_ = std::pair{q, now};
    // Restarts the grace for the new Mac, so a further hop or a return is refused until
    // returnCrossGraceNanos have passed.
    remoteSince_ = now;
    returnGuardArmed_ = true;
    returnProgress_ = 0;
    hopProgress_ = 0;
    hopSeamOutward_.reset();
    hopDestination_.reset();
    returnDwellSince_.reset();
    returnSeamHomeward_ = inward;
    shadowCursor_ = router_.cursor();
    gate_.reset();
    return {Action::feed(previous, ControlInput::edgeExit()), Action::feed(q, ControlInput::edgeCross(entry)),
            Action::transition({q, ExitReason::handoff, entry})};
}

// The rungs are grace, shadow travel, shadow position, distance, dwell, position again, and real
// cursor speed. A failed rung stops the push, and what was built up stays for the next one.
// Unarmed, the shadow and distance rungs are skipped.
std::vector<Action> EdgeCrossingEngine::climbReturnLadder(const EdgeTransition& transition,
                                                          Point cursorBefore, double dx, double dy,
                                                          uint64_t now, bool duringDrag,
                                                          std::optional<uint64_t> generation) {
    const Point d{dx, dy};
    const MachineID peer = activeMachine();
    if (duringDrag && !generation) {
        shadowStep(dx, dy);
        record(Rung::of(Rung::Kind::dragCannotHandOver));
        router_.pinWithinActive(dx, dy);
        return {};
    }

    // The seam of this transition is preferred, then the direction remembered from earlier, then
    // the push itself. The choice is stored, because onRemoteMove erodes progress and lifts the
    // lock hold along it.
    std::optional<Point> homeward = seamOutwardDirection(transition);
    if (!homeward)
        homeward = returnSeamHomeward_;
    if (!homeward)
        homeward = dominantAxisDirection(d);
    if (homeward)
        returnSeamHomeward_ = homeward;

    if (withinGrace(remoteSince_, now, config_.returnCrossGraceNanos)) {
        shadowStep(dx, dy);
        record(Rung::of(Rung::Kind::withinGrace));
        router_.pinWithinActive(dx, dy);
        return {};
    }

    const bool armed = returnGuardArmed_;
    // Every rung that stops feeds the approach; the armed path has pinned the cursor already.
    const auto stop = [&]() -> std::vector<Action> {
        // Pinning again on the armed path would apply dx, dy to the cursor a second time.
        if (!armed)
            router_.pinWithinActive(dx, dy);
        return {Action::feed(peer, ControlInput::edgeApproach())};
    };

    if (armed) {
        const Point base = shadowCursor_.value_or(router_.cursor());
        const Point p{base.x + dx, base.y + dy};
        const Point c = router_.clampPointWithinActive(p);
        shadowCursor_ = c;
        router_.pinWithinActive(dx, dy);
        const ShadowPush push = measure(base, p, c, homeward);
        // A travel of exactly 8 passes here, whereas the check of the real cursor further down
        // already refuses 8.
        if (push.travel > 8) {
            record(Rung::of(Rung::Kind::shadowStillTravelling));
            return stop();
        }
        if (!homeward || !isAtVirtualEdge(c, *homeward)) {
            record(Rung::of(Rung::Kind::shadowShortOfSeam));
            return stop();
        }
        // With a returnDistance of 60, overshoots of 25 give 25, 50 and 75, so the third push
        // moves on to the dwell.
        returnProgress_ += push.overshoot;
        if (returnProgress_ < config_.returnDistance) {
            record(Rung::of(Rung::Kind::distanceNotMet));
            return stop();
        }
    }

    // The first push to get this far only starts the clock. A later one passes once
    // returnDwellNanos have gone by, and a clock that reads earlier than the start keeps it
    // waiting. The rung is recorded before the test, so a push that passes has recorded it too.
    if (config_.returnDwellNanos > 0) {
        record(Rung::of(Rung::Kind::dwellNotMet));
        if (!returnDwellSince_) {
            returnDwellSince_ = now;
            return stop();
        }
        if (!(now >= *returnDwellSince_ && now - *returnDwellSince_ >= config_.returnDwellNanos))
            return stop();
    }

    record(Rung::of(Rung::Kind::shadowShortOfSeamAtCommit));
    // Repeated because the unarmed path has not checked the edge at all; without a shadow cursor
    // the real one is used.
    if (!homeward || !isAtVirtualEdge(shadowCursor_.value_or(router_.cursor()), *homeward))
        return stop();
    const Point clamped = router_.clampedWithinActive(dx, dy);
    if (std::abs(dot(Point{clamped.x - router_.cursor().x, clamped.y - router_.cursor().y}, *homeward)) >=
        8) {
        record(Rung::of(Rung::Kind::arrivedTooFast));
        return stop();
    }

    // The step that carries the cursor from where it is now to where this move would have taken it.
    const Point home{cursorBefore.x + dx - router_.cursor().x, cursorBefore.y + dy - router_.cursor().y};

    if (duringDrag && generation) {
        record(Rung::of(Rung::Kind::offeredHandoff));
        // While an offer is pending, the push only feeds the approach and no second token is
        // issued.
        if (dragCandidateLatch_)
            return stop();
        EdgeRouter copy = router_;
        copy.move(home.x, home.y);
        const Point entry = copy.localPoint(copy.cursor(), copy.active());
        const uint64_t token = issueToken();
        dragCandidateLatch_ = DragCandidateLatch{token,
                                                 peer,
                                                 router_.selfID(),
                                                 entry,
                                                 router_.localPoint(router_.cursor(), peer),
                                                 dominantAxisDirection(negated(d)),
                                                 *generation};
        // Cleared so that another offer has to climb the distance and dwell rungs again.
        returnProgress_ = 0;
        returnDwellSince_.reset();
        if (!armed)
            router_.pinWithinActive(dx, dy);
        return {Action::dragSeam({token, peer, router_.selfID(), entry, *generation})};
    }

    record(Rung::of(Rung::Kind::returnedHome));
    // Uses home rather than dx, dy because the armed path has already moved the cursor. Starting
    // at x 3 with a dx of -10 and pinned at 0, home.x is -7 and the pointer lands at -7, not at
    // -10.
    if (!router_.cross(router_.selfID(), home.x, home.y))
        router_.move(home.x, home.y);
    const Point entry = router_.localPoint(router_.cursor(), router_.selfID());
    gate_.reset();
    crossPendingSince_.reset();
    remoteSince_.reset();
    // Everything tied to being on a peer is cleared together; a leftover direction or shadow would
    // distort the next visit.
    returnGuardArmed_ = false;
    returnProgress_ = 0;
    hopProgress_ = 0;
    hopSeamOutward_.reset();
    hopDestination_.reset();
    returnSeamHomeward_.reset();
    shadowCursor_.reset();
    returnDwellSince_.reset();
    // Homeward points into this Mac's screens, so onLocalMove holds pushes back toward the same
    // peer until the pointer has retreated from the edge.
    suppressUntilRetreat(homeward, peer);
    return {Action::feed(peer, ControlInput::edgeExit()),
            Action::transition({router_.selfID(), ExitReason::geometricReturn, entry})};
}

}  // namespace ferrovel
