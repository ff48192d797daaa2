// The tap hook, the motion path and the building of plans.
#include <cmath>

#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

EdgeCrossingDriver::Edge EdgeCrossingDriver::direction(double dx, double dy) {
    if (std::fabs(dx) >= std::fabs(dy))
        return dx >= 0 ? Edge::right : Edge::left;
    return dy >= 0 ? Edge::bottom : Edge::top;  // global coordinates grow downwards
}

CaptureVerdict EdgeCrossingDriver::handleTapEvent(const InputEvent& event) {
    // An event the driver itself caused comes back in while it is handled: neither processed nor
    // swallowed.
    if (handlingTapEvent_.exchange(true))
        return CaptureVerdict::pass;
    CaptureVerdict verdict = CaptureVerdict::pass;
    switch (rawValue(event.type())) {
        case rawValue(InputEventType::mouseMoved):
        case rawValue(InputEventType::leftMouseDragged):
        case rawValue(InputEventType::rightMouseDragged):
        case rawValue(InputEventType::otherMouseDragged):
            localMotion(event);
            break;
        case rawValue(InputEventType::keyDown):
            verdict = handleKeyDown(event);
            break;
        default:
            break;
    }
    handlingTapEvent_.set(false);
    return verdict;
}

void EdgeCrossingDriver::localMotion(const InputEvent& event) {
    Motion motion;
    motion.location = Point{event.location().x, event.location().y};
    motion.dx = static_cast<double>(event.integerField(InputEventField::mouseDeltaX));
    motion.dy = static_cast<double>(event.integerField(InputEventField::mouseDeltaY));
    const auto type = event.type();
    const bool isDrag = type == InputEventType::leftMouseDragged ||
                        type == InputEventType::rightMouseDragged ||
                        type == InputEventType::otherMouseDragged;
    motion.now = now();
    motion.duringDrag = isDrag || (dragGestureGate_ && dragGestureGate_->bits().primaryButtonHeld);
    if (motion.duringDrag) {
        if (auto peer = peerTransferableDragBox_.get(); peer && !peer->peer.empty() && peer->isActive)
            motion.peerDrag = std::move(peer);
    }
    if (auto observer = offlineWakeObserverBox_.get(); observer && observer->onMove) {
        bool home;
        {
            std::lock_guard lock(lock_);
            home = state_.isHome();
        }
        if (home)
            observer->onMove(motion.location, motion.dx, motion.dy, motion.now);
    }
    if (motion.duringDrag) {
        motion.buttonUp = false;
    } else {
        bool seamArmed;
        {
            std::lock_guard lock(seamDeadlineLock_);
            seamArmed = seamDeadlineBox_.token.has_value();
        }
        motion.buttonUp = !seamArmed || !(dragEnv_ && dragEnv_->primaryButtonHeld());
    }
    std::optional<RebuildOutcome> outcome;
    const Plan plan = planUnderLock([&](State& state) {
        // Read under the state lock: a drag turning transferable sets the box and then, under that
        // lock, lifts a pin this motion set for a drag with nothing to carry. Read before the lock, a
        // snapshot from just before could pin the seam after that lift, and the pin would stay.
        if (motion.duringDrag)
            if (auto local = transferableDragBox_.get(); local && local->isActive)
                motion.transferableDragGeneration = local->generation;
        return state.planMotion(motion, outcome);
    });
    if (outcome)
        applyRebuildOutcome(*outcome);
    apply(plan);
}

std::optional<MachineID> EdgeCrossingDriver::State::peerUnderPointer() const {
    if (!engine || engine->isLocalActive())
        return std::nullopt;
    return engine->activeMachine();
}

EdgeCrossingDriver::Plan EdgeCrossingDriver::State::planMotion(const Motion& motion,
                                                               std::optional<RebuildOutcome>& outcome) {
    if (!engine)
        return {};
    std::optional<uint64_t> expired;
    if (motion.buttonUp && pendingDragSeam && engine->rollbackHop(pendingDragSeam->token)) {
        expired = pendingDragSeam->token;
        pendingDragSeam.reset();
    }
    if (topologyGeneration() != lastSeenReconfigGeneration)
        outcome = rebuild(std::nullopt, false);
    if (!engine)
        return {};
    const bool home = engine->isLocalActive();
    if (!wasLocalActive || *wasLocalActive != home) {
        wasLocalActive = home;
        remoteAccel = PointerAcceleration::SampleAccelerator(
            curveBox ? curveBox->get() : PointerAcceleration::Curve::systemDefault());
    }
    std::vector<Action> actions;
    Edge edge;
    Point at;
    if (home) {
        actions = engine->onLocalMove(motion.location, motion.dx, motion.dy, motion.now, motion.duringDrag,
                                      motion.transferableDragGeneration);
        // The part of the movement the screen edge swallowed: a push against an edge points at it.
        Point swallowed{0, 0};
        if (lastLocalAbsolute)
            swallowed = Point{motion.dx - (motion.location.x - lastLocalAbsolute->x),
                              motion.dy - (motion.location.y - lastLocalAbsolute->y)};
        lastLocalAbsolute = motion.location;
        edge = std::fabs(swallowed.x) >= 0.5 || std::fabs(swallowed.y) >= 0.5
                   ? direction(swallowed.x, swallowed.y)
                   : direction(motion.dx, motion.dy);
        at = motion.location;
    } else {
        const double gain = remoteAccel.gain(motion.dx, motion.dy, motion.now);
        const auto peerGeneration = peerTransferableDragGeneration(motion.peerDrag);
        actions = engine->onRemoteMove(motion.dx * gain, motion.dy * gain, motion.now, motion.duringDrag,
                                       peerGeneration);
        if (engine->lastReturnRung() != lastTracedReturnRung) {
            lastTracedReturnRung = engine->lastReturnRung();
            if (lastTracedReturnRung)
                DebugTrace::log(traceCategory,
                                [&] { return "return ladder → " + lastTracedReturnRung->rawValue(); });
        }
        edge = direction(motion.dx, motion.dy);
        at = engine->virtualCursor();
    }
    Plan result = plan(actions, edge, at);
    result.expiredSeamToken = expired;
    return result;
}

bool EdgeCrossingDriver::State::returnGlowWanted() const {
    if (!engine || engine->isLocalActive())
        return false;
    if (engine->returnGuardArmed() && engine->returnProgress() > 0)
        return true;
    const auto& hold = engine->lockHomeSeamHold();
    return engine->lockedToScreen() && hold && hold->first == engine->activeMachine();
}

void EdgeCrossingDriver::State::updateActivePeer() {
    // In place: the motion path runs for every movement and allocates nothing when nothing changed.
    if (!engine)
        return;
    if (engine->isLocalActive())
        activePeer.reset();
    else if (activePeer != engine->activeMachine())
        activePeer = engine->activeMachine();
}

EdgeCrossingDriver::Plan EdgeCrossingDriver::State::plan(const std::vector<Action>& actions,
                                                         std::optional<Edge> movement,
                                                         std::optional<Point> at) {
    Plan result;
    // A plan made without a movement takes the direction of a zero delta for any peek.
    const Edge edge = movement.value_or(Edge::right);
    bool approached = false;
    bool peekSet = false;
    auto nameOf = [&](const MachineID& peer) -> const std::string& {
        auto name = peerNames.find(peer);
        return name != peerNames.end() ? name->second : peer.raw;
    };
    auto peekFor = [&](const MachineID& peer) { return PeekState{edge, nameOf(peer)}; };
    auto clearShownPeek = [&] {
        if (shownPeek) {
            shownPeek.reset();
            result.clearPeek = true;
        }
    };
    for (const auto& action : actions) {
        switch (action.kind()) {
            case Action::Kind::feed: {
                const auto& feed = std::get<Action::Feed>(action.value);
                result.feeds.emplace_back(feed.peer.raw, feed.input);
                switch (feed.input.kind()) {
                    case ControlInput::Kind::edgeCross:
                        approached = true;
                        if (peekEnabled) {
                            shownPeek = peekFor(feed.peer);
                            result.setPeek = shownPeek;
                            peekSet = true;
                        }
                        break;
                    case ControlInput::Kind::edgeApproach:
                        approached = true;
                        if (peekEnabled && isHome() &&
                            !(shownPeek && shownPeek->edge == edge && shownPeek->peer == nameOf(feed.peer))) {
                            shownPeek = peekFor(feed.peer);
                            result.setPeek = shownPeek;
                            peekSet = true;
                        }
                        break;
                    case ControlInput::Kind::edgeExit:
                        clearShownPeek();
                        break;
                    default:
                        break;
                }
                break;
            }
            case Action::Kind::transition: {
                const auto& info = std::get<Action::Transition>(action.value).info;
                ++generation;
                result.activeTargets.push_back(
                    {info.target ? std::optional<std::string>(info.target->raw) : std::nullopt, info.reason,
                     info.seam, generation});
                break;
            }
            case Action::Kind::dragSeam: {
                const auto& candidate = std::get<Action::DragSeam>(action.value).candidate;
                pendingDragSeam = candidate;
                lastSeamToken = std::max(lastSeamToken, candidate.token);
                result.dragSeams.push_back(candidate);
                break;
            }
            case Action::Kind::routerSnappedHome:
                clearShownPeek();
                break;
        }
    }
    if (movement) {
        if (peekSet)
            result.peekAt = at;
        // A peek lasts only while every movement keeps approaching the edge.
        if (!approached)
            clearShownPeek();
        const bool glow = returnGlowWanted();  // only on a peer
        if (glow && sentReturnGlowPeer != engine->activeMachine().raw) {
            const MachineID& onPeer = engine->activeMachine();
            sentReturnGlowPeer = onPeer.raw;
            result.setReturnGlow = std::make_pair(
                onPeer.raw, std::optional<ReturnGlowHint>(ReturnGlowHint{
                                edge, engine->router().localPoint(engine->virtualCursor(), onPeer)}));
        } else if (!glow && sentReturnGlowPeer) {
            result.clearReturnGlowPeer = std::move(sentReturnGlowPeer);
            sentReturnGlowPeer.reset();
        }
    }
    updateActivePeer();
    result.pointerLockNotices = takePointerLockNotices();
    return result;
}

std::vector<EdgeCrossingDriver::PointerLockNotice> EdgeCrossingDriver::State::takePointerLockNotices() {
    std::optional<std::string> due;
    if (pointerLockedToScreen)
        if (auto peer = peerUnderPointer())
            due = peer->raw;
    std::vector<PointerLockNotice> notices;
    if (due == sentPointerLockPeer)
        return notices;
    if (sentPointerLockPeer)
        notices.push_back({*sentPointerLockPeer, false, ++nextPointerLockNoticeSeq});
    if (due)
        notices.push_back({*due, true, ++nextPointerLockNoticeSeq});
    sentPointerLockPeer = std::move(due);
    return notices;
}

}  // namespace ferrovel
