// The engine's data, its text forms and every operation except the two kinds of move and the drag
// seam records, which have their own files.
#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"

#include <cmath>

#include <fmt/format.h>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

const char* forwardName(EdgeCrossingEngine::ForwardResolution::Kind kind) {
    using K = EdgeCrossingEngine::ForwardResolution::Kind;
    switch (kind) {
        case K::blocked:
            return "blocked";
        case K::suppressedByRetreatGuard:
            return "suppressedByRetreatGuard";
        case K::wall:
            return "wall";
        case K::approaching:
            return "approaching";
        case K::arrivedTooFast:
            return "arrivedTooFast";
        case K::notAtPhysicalEdge:
            return "notAtPhysicalEdge";
        case K::dragPinned:
            return "dragPinned";
        case K::dragHandoffOffered:
            return "dragHandoffOffered";
        case K::crossed:
            return "crossed";
        case K::notPinned:
            return "notPinned";
        case K::noDestination:
            return "noDestination";
        case K::lockedToScreen:
            return "lockedToScreen";
    }
    return "unknown";
}

const char* rungName(EdgeCrossingEngine::ReturnLadderRung::Kind kind) {
    using K = EdgeCrossingEngine::ReturnLadderRung::Kind;
    switch (kind) {
        case K::returnEroded:
            return "returnEroded";
        case K::hopEroded:
            return "hopEroded";
        case K::dragCannotHandOver:
            return "dragCannotHandOver";
        case K::withinGrace:
            return "withinGrace";
        case K::shadowStillTravelling:
            return "shadowStillTravelling";
        case K::shadowShortOfSeam:
            return "shadowShortOfSeam";
        case K::distanceNotMet:
            return "distanceNotMet";
        case K::dwellNotMet:
            return "dwellNotMet";
        case K::shadowShortOfSeamAtCommit:
            return "shadowShortOfSeamAtCommit";
        case K::arrivedTooFast:
            return "arrivedTooFast";
        case K::offeredHandoff:
            return "offeredHandoff";
        case K::returnedHome:
            return "returnedHome";
        case K::lockedToScreen:
            return "lockedToScreen";
    }
    return "unknown";
}

// Rounded half away from zero to one decimal, in the shortest form that reads back as the same
// double, always with a decimal point ("3.0", "-0.0", "12.3").
std::string oneDecimal(double v) {
    const double rounded = std::round(v * 10) / 10;
    std::string text = fmt::format("{}", rounded);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace

std::string EdgeCrossingEngine::ForwardResolution::rawValue() const {
    using K = Kind;
    switch (kind) {
        case K::notPinned:
        case K::noDestination:
        case K::lockedToScreen:
            return forwardName(kind);
        default:
            break;
    }
    const std::string who = peer ? UnicodeText::prefix(peer->raw, 4) : std::string("none");
    return fmt::format("{} peer={}", forwardName(kind), who);
}

std::string EdgeCrossingEngine::ReturnLadderRung::rawValue() const {
    if ((kind == Kind::returnEroded || kind == Kind::hopEroded) && erosion) {
        return fmt::format("{} progress {}\u2192{} d=({},{})", rungName(kind), oneDecimal(erosion->before),
                           oneDecimal(erosion->after), oneDecimal(erosion->dx), oneDecimal(erosion->dy));
    }
    return rungName(kind);
}

std::optional<Point> EdgeCrossingEngine::dominantAxisDirection(Point v) {
    if (v.x == 0 && v.y == 0)
        return std::nullopt;
    if (std::abs(v.x) >= std::abs(v.y))
        return Point{v.x > 0 ? 1.0 : -1.0, 0};
    return Point{0, v.y > 0 ? 1.0 : -1.0};
}

EdgeCrossingEngine::EdgeCrossingEngine(EdgeRouter router, Config config, bool suppressCrossUntilRetreat)
    : router_(std::move(router)),
      gate_(config.gate),
      config_(config),
      crossSuppressedUntilRetreat_(suppressCrossUntilRetreat) {
    rebuildVirtualRects();
}

void EdgeCrossingEngine::applyConfig(const Config& config) {
    config_ = config;
    gate_ = EdgeCrossingGate(config.gate);
    forwardFunnelLatch_.reset();
    returnDwellSince_.reset();
}

void EdgeCrossingEngine::setLockedToScreen(bool locked) {
    if (locked != lockedToScreen_)
        lockHomeSeamHold_.reset();
    lockedToScreen_ = locked;
}

std::optional<uint64_t> EdgeCrossingEngine::confirmationDeadlineNanos() const {
    if (!crossPendingSince_)
        return std::nullopt;
    return crossPendingSince_->second + config_.confirmTimeoutNanos;
}

bool EdgeCrossingEngine::isReturnApproaching() const {
    return !isLocalActive() && returnGuardArmed_ && returnProgress_ > 0;
}

bool EdgeCrossingEngine::isHoldingHomeSeamForLock() const {
    return lockedToScreen_ && !isLocalActive() && lockHomeSeamHold_ &&
           lockHomeSeamHold_->first == activeMachine();
}

void EdgeCrossingEngine::recordForward(ForwardResolution::Kind kind, const MachineID* peer) {
    if (!lastForwardResolution_)
        lastForwardResolution_.emplace();
    lastForwardResolution_->kind = kind;
    if (!peer)
        lastForwardResolution_->peer.reset();
    else if (lastForwardResolution_->peer)
        lastForwardResolution_->peer->raw.assign(peer->raw);
    else
        lastForwardResolution_->peer = *peer;
}

void EdgeCrossingEngine::rebuildVirtualRects() {
    virtualRectsByMachine_.clear();
    for (const auto& display : router_.placement().virtualDisplays())
        virtualRectsByMachine_[display.machine].push_back(display.rect);
}

void EdgeCrossingEngine::endRetreatSuppression() {
    crossSuppressedUntilRetreat_ = false;
    retreatAnchor_.reset();
    retreatInward_.reset();
    retreatPeer_.reset();
    heldForUntransferableDrag_ = false;
}

void EdgeCrossingEngine::suppressUntilRetreat(std::optional<Point> inward, std::optional<MachineID> peer) {
    crossSuppressedUntilRetreat_ = true;
    retreatAnchor_.reset();
    retreatInward_ = inward;
    retreatPeer_ = std::move(peer);
    heldForUntransferableDrag_ = false;
}

bool EdgeCrossingEngine::releaseUntransferableDragPin() {
    if (!heldForUntransferableDrag_ || !crossSuppressedUntilRetreat_ || !isLocalActive())
        return false;
    endRetreatSuppression();
    gate_.reset();
    return true;
}

void EdgeCrossingEngine::clearStintState() {
    forwardFunnelLatch_.reset();
    dragCandidateLatch_.reset();
    committedNativeDragHop_.reset();
    nativeDragRetryGuard_.reset();
    crossPendingSince_.reset();
    remoteSince_.reset();
    returnGuardArmed_ = false;
    returnProgress_ = 0;
    hopProgress_ = 0;
    hopSeamOutward_.reset();
    hopDestination_.reset();
    returnSeamHomeward_.reset();
    shadowCursor_.reset();
    returnDwellSince_.reset();
    gate_.reset();
}

std::vector<EdgeCrossingEngine::Action> EdgeCrossingEngine::resetToLocal() {
    clearStintState();
    if (!isLocalActive())
        router_.snapHome();
    suppressUntilRetreat(std::nullopt, std::nullopt);
    return {Action::routerSnappedHome()};
}

bool EdgeCrossingEngine::isAtPhysicalEdge(Point absolute, Point residual) const {
    const auto direction = dominantAxisDirection(residual);
    if (!direction)
        return false;
    const auto atEdge = [&](const Rect& r, Point a) {
        if (direction->x < 0)
            return a.x <= r.minX() + 2;
        if (direction->x > 0)
            return a.x >= r.maxX() - 1 - 2;
        if (direction->y < 0)
            return a.y <= r.minY() + 2;
        return a.y >= r.maxY() - 1 - 2;
    };

    const auto machine = router_.placement().machines.find(router_.selfID());
    if (machine != router_.placement().machines.end()) {
        const auto& displays = machine->second.displays;
        for (const auto& display : displays) {
            if (display.frame.contains(absolute))
                return atEdge(display.frame, absolute);
        }
        for (const auto& display : displays) {
            const Point clamped = display.frame.clamping(absolute);
            if (display.frame.contains(clamped) &&
                (std::abs(clamped.x - absolute.x) >= 0.5 || std::abs(clamped.y - absolute.y) >= 0.5)) {
                return atEdge(display.frame, clamped);
            }
        }
    }

    const auto rects = virtualRectsByMachine_.find(router_.selfID());
    if (rects == virtualRectsByMachine_.end())
        return false;
    const Point cursor = router_.cursor();
    for (const Rect& r : rects->second) {
        if (r.contains(cursor))
            return atEdge(r, cursor);
    }
    for (const Rect& r : rects->second) {
        const Point clamped = r.clamping(cursor);
        if (r.contains(clamped))
            return atEdge(r, clamped);
    }
    return false;
}

bool EdgeCrossingEngine::isAtVirtualEdge(Point p, Point outward) const {
    const auto rects = virtualRectsByMachine_.find(activeMachine());
    if (rects == virtualRectsByMachine_.end())
        return false;
    const Point c = router_.clampPointWithinActive(p);
    for (const Rect& r : rects->second) {
        if (outward.x > 0 && c.x >= r.maxX() - 1 - 2)
            return true;
        if (outward.x < 0 && c.x <= r.minX() + 2)
            return true;
        if (outward.y > 0 && c.y >= r.maxY() - 1 - 2)
            return true;
        if (outward.y < 0 && c.y <= r.minY() + 2)
            return true;
    }
    return false;
}

void EdgeCrossingEngine::shadowStep(double dx, double dy) {
    if (shadowCursor_)
        shadowCursor_ = router_.clampPointWithinActive(Point{shadowCursor_->x + dx, shadowCursor_->y + dy});
}

std::vector<EdgeCrossingEngine::Action> EdgeCrossingEngine::onTick(uint64_t now) {
    if (!crossPendingSince_)
        return {};
    const uint64_t since = crossPendingSince_->second;
    // A clock behind the pending time has not expired anything, unless nothing may wait at all.
    const bool expired =
        config_.confirmTimeoutNanos == 0 || (now >= since && now - since >= config_.confirmTimeoutNanos);
    if (!expired)
        return {};
    std::vector<Action> actions{
        Action::transition({router_.selfID(), ExitReason::controlLost, std::nullopt})};
    for (auto& action : resetToLocal())
        actions.push_back(std::move(action));
    return actions;
}

std::vector<EdgeCrossingEngine::Action> EdgeCrossingEngine::onEffect(const ControlEffect& effect,
                                                                     const MachineID& peer, uint64_t now) {
    const bool peerIsActive = !isLocalActive() && activeMachine() == peer;
    switch (effect.kind()) {
        case ControlEffect::Kind::exitRemote:
            if (peerIsActive)
                return resetToLocal();
            return {};
        case ControlEffect::Kind::enterRemote:
            if (crossPendingSince_ && crossPendingSince_->first == peer)
                crossPendingSince_.reset();
            if (peerIsActive)
                remoteSince_ = now;
            return {};
        default:
            return {};
    }
}

std::vector<EdgeCrossingEngine::Action> EdgeCrossingEngine::jumpTo(const MachineID& target, Point entryLocal,
                                                                   uint64_t now, bool duringDrag) {
    const auto& machines = router_.placement().machines;
    if (target == router_.selfID() || machines.empty() || machines.count(target) == 0 || duringDrag ||
        target == activeMachine()) {
        return {};
    }
    const bool fromHome = isLocalActive();
    const MachineID previous = activeMachine();
    gate_.reset();
    forwardFunnelLatch_.reset();
    endRetreatSuppression();
    returnProgress_ = 0;
    hopProgress_ = 0;
    hopSeamOutward_.reset();
    hopDestination_.reset();
    returnDwellSince_.reset();
    returnSeamHomeward_.reset();
    const Point entry = router_.teleportTo(target, entryLocal);
    crossPendingSince_ = std::pair{target, now};
    returnGuardArmed_ = true;
    shadowCursor_ = router_.cursor();
    if (fromHome) {
        return {Action::feed(target, ControlInput::edgeCross(entry)),
                Action::transition({target, std::nullopt, entry})};
    }
    remoteSince_ = now;
    return {Action::feed(previous, ControlInput::edgeExit()),
            Action::feed(target, ControlInput::edgeCross(entry)),
            Action::transition({target, ExitReason::handoff, entry})};
}

std::vector<EdgeCrossingEngine::Action> EdgeCrossingEngine::returnNow() const {
    if (isLocalActive())
        return {};
    return {Action::feed(activeMachine(), ControlInput::edgeExit()),
            Action::transition({router_.selfID(), ExitReason::hotkey, std::nullopt})};
}

std::vector<EdgeCrossingEngine::Action> EdgeCrossingEngine::onExternalExit(ExitReason reason,
                                                                           const MachineID& peer) {
    if (isLocalActive() || activeMachine() != peer)
        return {};
    std::vector<Action> actions{Action::transition({router_.selfID(), reason, std::nullopt})};
    for (auto& action : resetToLocal())
        actions.push_back(std::move(action));
    return actions;
}

std::optional<Revalidation> EdgeCrossingEngine::applyPlacementUpdate(
    const LayoutPlacement& placement, std::optional<std::vector<EdgeFunnelBarrier>> funnelBarriers) {
    forwardFunnelLatch_.reset();
    const MachineID activeBefore = activeMachine();
    std::optional<Point> shadowLocal;
    if (shadowCursor_)
        shadowLocal = router_.localPoint(*shadowCursor_, activeBefore);
    auto revalidation = router_.updatePlacement(placement, std::move(funnelBarriers));
    rebuildVirtualRects();
    if (revalidation && revalidation->snappedHome) {
        clearStintState();
        suppressUntilRetreat(std::nullopt, std::nullopt);
    } else if (shadowLocal) {
        shadowCursor_ = router_.clampPointWithinActive(router_.virtualPoint(*shadowLocal, activeMachine()));
    }
    return revalidation;
}

}  // namespace ferrovel
