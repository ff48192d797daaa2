// Who controls whom: the peer's claims and releases of this Mac, the ownership machine's effects,
// the exclusivity of the two roles across every session of this Mac, and the controller hold that
// bridges a brief loss of the link while this Mac drives the peer.
#include <algorithm>
#include <cmath>
#include <limits>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

// A claim carries whole points: truncated toward zero, saturated at the 32-bit range, NaN as 0.
int32_t claimCoordinate(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

const char* ControlState::rejectReasonName(RejectReason reason) {
    switch (reason) {
        case RejectReason::suspended:
            return "suspended";
        case RejectReason::screenLocked:
            return "screenLocked";
        case RejectReason::debounce:
            return "debounce";
        case RejectReason::tieBreakWon:
            return "tieBreakWon";
    }
    return "unknown";
}

PeerSessionCore::ClaimDecision PeerSessionCore::decideControlClaim(bool refused, bool screenLocked,
                                                                   uint64_t nowNanos,
                                                                   const std::string& selfMachineID) const {
    if (controlOwnership.isSuspended() || refused)
        return {screenLocked ? RejectReason::screenLocked : RejectReason::suspended, false};
    // A clock reading before the reclaim counts as within the window.
    if (lastReclaimNanos != 0 &&
        (nowNanos < lastReclaimNanos || nowNanos - lastReclaimNanos < claimDebounceNanos))
        return {RejectReason::debounce, false};
    if (controlOwnership.isRemote()) {
        if (selfMachineID < peerID)
            return {RejectReason::tieBreakWon, false};
        return {std::nullopt, true};
    }
    return {};
}

bool ControlState::clearControllerIf(const std::string& machineID) {
    if (controlledBy != machineID)
        return false;
    controlledBy.reset();
    dragGuard = DragOrderGuard{};
    return true;
}

void MotionState::resetMotionSend(const PointerAcceleration::Curve& curve) {
    ++motionEpoch;
    cumulativeDX = cumulativeDY = 0;
    sentIntX = sentIntY = 0;
    motionSendSeq = 0;
    motionAccel = PointerAcceleration::SampleAccelerator(curve);
    udpProbeAcked = udpSecondaryProbeAcked = false;
    udpProbeToken = udpSecondaryProbeToken = 0;
    primaryAckNanos = secondaryAckNanos = 0;
    lastUdpKeepaliveNanos = 0;
    lastFallbackMotionNanos = 0;
    pendingFallbackEvent.reset();
}

void PeerSessionCore::resetLinkControl() {
    motionSendSeq = 0;
    cumulativeDX = cumulativeDY = 0;
    sentIntX = sentIntY = 0;
    motionAccel.reset();
    dragGuard = DragOrderGuard{};
    udpProbeAcked = udpSecondaryProbeAcked = false;
    udpProbeToken = udpSecondaryProbeToken = 0;
    primaryAckNanos = secondaryAckNanos = 0;
    lastUdpKeepaliveNanos = 0;
}

std::optional<ExitReason> PeerSession::exitReason(const ControlInput& input,
                                                  const ControlFeedOrigin& origin) {
    switch (input.kind()) {
        case ControlInput::Kind::suspend:
            return ExitReason::suspend;
        case ControlInput::Kind::channelLost:
            return ExitReason::channelLost;
        case ControlInput::Kind::controlRevoked:
            return ExitReason::controlLost;
        case ControlInput::Kind::edgeExit:
            if (origin.kind() == ControlFeedOrigin::Kind::nativeDragHandoffReturn)
                return ExitReason::controlLost;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void PeerSession::applyControlInput(const ControlInput& input, bool quiet, const ControlFeedOrigin& origin) {
    auto [effects, wasRemote, isRemote, peerID, controller] = withLock([&](Core& core) {
        bool before = core.controlOwnership.isRemote();
        auto produced = core.controlOwnership.handle(input);
        bool after = core.controlOwnership.isRemote();
        if (!after)
            core.controlHoldDeadlineNanos.reset();
        return std::tuple{std::move(produced), before, after, core.peerID, core.controlledBy};
    });
    auto manager = ownerRole<ControlOwnershipRole>();
    if (manager && (wasRemote || isRemote))
        manager->noteLastControlling(peerID);
    if (wasRemote && cfg_.sink)
        if (auto reason = exitReason(input, origin))
            cfg_.sink->controllerExited(*reason, peerID);
    performControlEffects(effects, quiet);
    if (input.kind() == ControlInput::Kind::suspend && controller) {
        // Suspending this Mac also ends being driven: the controller's held items are released and
        // it is told. revokeController clears controlledBy and the being-controlled state.
        revokeController(*controller, true);
        if (!quiet)
            reportStatus(PeerStatus::inputReady);
    }
}

void PeerSession::performControlEffects(const std::vector<ControlEffect>& effects, bool quiet) {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    for (const auto& effect : effects) {
        switch (effect.kind()) {
            case ControlEffect::Kind::claimControl:
                resetMotionSendState();
                sendControlClaim(std::get<ControlEffect::ClaimControl>(effect.value).entry);
                break;
            case ControlEffect::Kind::cursorDecouple:
                if (cfg_.sink)
                    cfg_.sink->apply(effect, peerID);
                break;
            case ControlEffect::Kind::enterRemote:
                releaseGranteeRoles();
                if (auto manager = ownerRole<SessionLifeCycleRole>()) {
                    std::lock_guard lifeCycle(manager->lifeCycleLock());
                    if (isCurrent())
                        reportStatus(PeerStatus::remote);
                }
                if (cfg_.sink)
                    cfg_.sink->apply(effect, peerID);
                break;
            case ControlEffect::Kind::exitRemote: {
                auto manager = ownerRole<SessionLifeCycleRole>();
                bool controlled = withLock([](Core& core) { return core.controlledBy.has_value(); });
                if (!quiet && !controlled && manager) {
                    std::lock_guard lifeCycle(manager->lifeCycleLock());
                    bool holding =
                        withLock([](Core& core) { return core.controlHoldDeadlineNanos.has_value(); });
                    if (isCurrent() && !holding)
                        reportStatus(PeerStatus::inputReady);
                }
                if (cfg_.sink)
                    cfg_.sink->apply(effect, peerID);
                break;
            }
            case ControlEffect::Kind::panicRelease:
                sendControl(ControlMessage(control::ControlRelease{}));
                if (cfg_.sink)
                    cfg_.sink->apply(effect, peerID);
                break;
        }
    }
}

bool PeerSession::sendControl(const ControlMessage& message) {
    auto control = withLock([](Core& core) { return core.control; });
    return control && !control->isClosed() && control->send(message);
}

bool PeerSession::sendControlIfPeerAdvertises(uint64_t flag,
                                              const std::function<ControlMessage()>& makeMessage) {
    // The session phase alone: a mesh document goes out as soon as the session is up, before the
    // control channel's own establishment is noted.
    auto control = withLock([&](Core& core) -> std::shared_ptr<ControlChannel> {
        if (core.phase != Phase::session || !CapabilityFlags::supports(core.peerCapabilities, flag))
            return nullptr;
        return core.control;
    });
    return control && !control->isClosed() && control->send(makeMessage());
}

void PeerSession::sendControlClaim(Point entry) {
    sendControl(ControlMessage(control::ControlClaim{claimCoordinate(entry.x), claimCoordinate(entry.y)}));
}

void PeerSession::resetMotionSendState() {
    auto curve = cfg_.pointerCurve ? cfg_.pointerCurve() : PointerAcceleration::Curve::systemDefault();
    withLock([&](Core& core) { core.resetMotionSend(curve); });
}

void PeerSession::handleControlClaim(const control::ControlClaim& message) {
    resumeControlIfNothingRefuses();
    auto manager = ownerRole<ControlOwnershipRole>();
    bool refused = manager && manager->localClaimRejection();
    bool screenLocked = manager && manager->screenLocked();
    uint64_t nowNanos = now();
    auto [decision, peerID, drivingPeer] = withLock([&](Core& core) {
        return std::tuple{core.decideControlClaim(refused, screenLocked, nowNanos, cfg_.selfMachineID),
                          core.peerID, core.controlOwnership.isRemote()};
    });
    if (decision.rejection) {
        withLock([](Core& core) { core.preClaimFrames.clear(); });
        auto reason = *decision.rejection;
        log_.notice("controlClaim rejected peer={} reason={}", peerID, Core::rejectReasonName(reason));
        if (reason == RejectReason::suspended || reason == RejectReason::screenLocked) {
            if (cfg_.sink)
                cfg_.sink->wakeLocalDisplay();
            sendControl(ControlMessage(control::ControlRelease{}));
        } else if (reason == RejectReason::debounce && !drivingPeer) {
            // The claim raced the user taking this Mac back. Left unanswered, the claimant would go on
            // driving a Mac that drops its input and take its own later claims as already in force.
            // While this Mac drives the claimant a release would end that instead; there this Mac's
            // own claim already tells the claimant to yield.
            sendControl(ControlMessage(control::ControlRelease{}));
        }
        return;
    }
    for (auto& displaced : takeGranteeRole())
        displaced->releaseDisplacedController(peerID);
    yieldControllerRoles(peerID);
    if (decision.yieldsDriving)
        applyControlInput(ControlInput::controlRevoked(), false, ControlFeedOrigin::ordinary());
    // The clipboard this Mac was sending belongs to the control it just gave away.
    cancelOutboundClipboardBatch();
    reportStatus(PeerStatus::remote);
    if (cfg_.sink)
        cfg_.sink->setBeingControlled(
            peerID, Point{static_cast<double>(message.entryX), static_cast<double>(message.entryY)});
    replayPreClaimFrames();
}

void PeerSession::resumeControlIfNothingRefuses() {
    auto manager = ownerRole<ControlOwnershipRole>();
    uint8_t reason = manager ? manager->lastSuspendReason() : 0;
    bool displayWoke = manager && reason == 2 && !manager->localDisplayAsleep();
    if (displayWoke)
        manager->clearControlSuspendLatch();
    if (!withLock([](Core& core) { return core.controlOwnership.isSuspended(); }))
        return;
    if (!displayWoke && !(manager && manager->screenLockSuspendApplies()))
        return;
    if (manager && manager->localClaimRejection())
        return;
    applyControlInput(ControlInput::resume(), false, ControlFeedOrigin::ordinary());
    log_.notice("control resume — nothing local refuses this peer, unsuspending");
}

std::vector<std::shared_ptr<PeerSession>> PeerSession::takeGranteeRole() {
    std::vector<std::shared_ptr<PeerSession>> displaced;
    auto manager = manager_.lock();
    auto peerID = withLock([](Core& core) { return core.peerID; });
    auto claim = [&] {
        withLock([&](Core& core) {
            core.controlledBy = peerID;
            core.preClaimReplayPending = true;
        });
    };
    if (!manager) {
        claim();
        return displaced;
    }
    std::lock_guard roles(manager->controlRoleLock());
    for (auto& other : manager->registeredSessions()) {
        if (other.get() == this)
            continue;
        bool taken = other->withLock([&](Core& core) {
            if (!core.controlledBy || *core.controlledBy == peerID)
                return false;
            core.controlledBy.reset();
            core.dragGuard = DragOrderGuard{};
            return true;
        });
        if (taken)
            displaced.push_back(other);
    }
    claim();
    return displaced;
}

void PeerSession::releaseDisplacedController(const std::string& claimedBy) {
    auto [releases, peerID, driving] = withLock([](Core& core) {
        return std::tuple{core.tracker.releaseAll(core.peerID), core.peerID,
                          core.controlOwnership.isRemote()};
    });
    log_.notice(
        "grantor handover — {} was driving us and {} crossed in; releasing {} held item(s) and telling it",
        peerID, claimedBy, releases.size());
    cancelOutboundClipboardBatch();
    if (cfg_.sink) {
        if (!releases.empty())
            cfg_.sink->applyReleases(releases);
        cfg_.sink->clearBeingControlled(peerID);
    }
    if (!driving)
        reportStatus(PeerStatus::inputReady);
    sendControl(ControlMessage(control::ControlRelease{}));
}

void PeerSession::yieldControllerRoles(const std::string& claimedBy) {
    auto manager = manager_.lock();
    if (!manager)
        return;
    std::vector<std::shared_ptr<PeerSession>> driven;
    {
        std::lock_guard roles(manager->controlRoleLock());
        for (auto& other : manager->registeredSessions())
            if (other.get() != this &&
                other->withLock([](Core& core) { return core.controlOwnership.isRemote(); }))
                driven.push_back(other);
    }
    // Applied after the role lock is let go: ending the remote state publishes a status, which takes
    // the life-cycle lock.
    for (auto& other : driven) {
        log_.notice(
            "controller/grantee exclusivity — {} claimed this Mac while it was driving {}; yielding the "
            "controller role",
            claimedBy, other->peerMachineID());
        other->applyControlInput(ControlInput::controlRevoked(), false, ControlFeedOrigin::ordinary());
    }
}

void PeerSession::releaseGranteeRoles() {
    struct Released {
        std::shared_ptr<PeerSession> session;
        std::string controller;
        std::vector<ReleaseAction> releases;
        bool cleared = false;
    };
    std::vector<Released> released;
    auto collect = [&](const std::shared_ptr<PeerSession>& session) {
        session->withLock([&](Core& core) {
            if (!core.controlledBy)
                return;
            Released entry{session, *core.controlledBy, core.tracker.releaseAll(*core.controlledBy), false};
            entry.cleared = core.clearControllerIf(entry.controller);
            released.push_back(std::move(entry));
        });
    };
    auto self = shared_from_this();
    if (auto manager = manager_.lock()) {
        std::lock_guard roles(manager->controlRoleLock());
        auto sessions = manager->registeredSessions();
        if (std::find(sessions.begin(), sessions.end(), self) == sessions.end())
            sessions.push_back(self);
        for (auto& session : sessions)
            collect(session);
    } else {
        collect(self);
    }
    for (auto& entry : released) {
        log_.notice(
            "controller/grantee exclusivity — this Mac began driving a peer while {} was driving it; "
            "releasing the grantee role",
            entry.controller);
        if (cfg_.sink) {
            if (!entry.releases.empty())
                cfg_.sink->applyReleases(entry.releases);
            if (entry.cleared)
                cfg_.sink->clearBeingControlled(entry.controller);
        }
        entry.session->sendControl(ControlMessage(control::ControlRelease{}));
        entry.session->reportStatus(PeerStatus::inputReady);
    }
}

void PeerSession::handleControlRelease(const control::ControlRelease&) {
    auto [cleared, releases, peerID, driving] = withLock([](Core& core) {
        std::vector<ReleaseAction> held;
        bool wasController = core.clearControllerIf(core.peerID);
        // What the controller still holds down is released with it: its own key-ups after the
        // release would be dropped as not coming from the controller.
        if (wasController)
            held = core.tracker.releaseAll(core.peerID);
        return std::tuple{wasController, std::move(held), core.peerID, core.controlOwnership.isRemote()};
    });
    if (cleared) {
        cancelOutboundClipboardBatch();
        if (cfg_.sink) {
            if (!releases.empty())
                cfg_.sink->applyReleases(releases);
            cfg_.sink->clearBeingControlled(peerID);
        }
        if (!driving)
            reportStatus(PeerStatus::inputReady);
    }
    applyControlInput(ControlInput::controlRevoked(), false, ControlFeedOrigin::ordinary());
}

void PeerSession::revokeController(const std::string& machineID, bool notifyPeer) {
    auto [releases, wasController] = withLock([&](Core& core) {
        auto held = core.tracker.releaseAll(machineID);
        bool cleared = core.clearControllerIf(machineID);
        return std::pair{std::move(held), cleared};
    });
    if (cfg_.sink) {
        if (!releases.empty())
            cfg_.sink->applyReleases(releases);
        if (wasController)
            cfg_.sink->clearBeingControlled(machineID);
    }
    if (notifyPeer)
        sendControl(ControlMessage(control::ControlRelease{}));
}

// Runs as soon as input readiness is declared as well as from the tick: the peer revoked this Mac at the
// loss and drops its input until the claim arrives, so the claim goes before any input does.
void PeerSession::resumeControllerHold() {
    auto [holding, peerID] = withLock([](Core& core) {
        bool ok = core.controlHoldDeadlineNanos && core.controlOwnership.isRemote() && core.inputReady() &&
                  core.phase == Phase::session;
        return std::pair{ok, core.peerID};
    });
    if (!holding)
        return;
    auto entry = cfg_.sink ? cfg_.sink->heldControlResumeEntry(peerID) : std::nullopt;
    if (!entry) {
        endControllerHold("no resume entry from the edge driver");
        return;
    }
    withLock([](Core& core) { core.controlHoldDeadlineNanos.reset(); });
    resetMotionSendState();
    sendControlClaim(*entry);
    reportStatus(PeerStatus::remote);
    log_.notice("controller hold resumed — re-claimed the peer after the blip");
}

void PeerSession::endControllerHold(const std::string& reason) {
    log_.notice("controller hold ended without recovery ({}) — bringing the cursor home", reason);
    applyControlInput(ControlInput::channelLost(), false, ControlFeedOrigin::ordinary());
    if (!withLock([](Core& core) { return core.inputReady(); }))
        reportStatus(PeerStatus::discovered);
}

}  // namespace ferrovel
