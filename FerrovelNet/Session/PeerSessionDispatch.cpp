// Every control message of the session's TLS control channel enters here: the current-session check,
// the liveness stamp, the login-window filter, the gate of each kind and its handler. Refusals are
// logged and change nothing; no refusal is sent back.
#include "FerrovelCore/Mesh/MeshArrangementWire.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

// Whether a kind refreshes the liveness stamp, and whether a login-window session may send it.
struct DispatchRule {
    bool live = false;
    bool loginWindow = false;
};

DispatchRule dispatchRule(ControlKind kind) {
    switch (kind) {
        case ControlKind::hello:
        case ControlKind::capabilities:
        case ControlKind::heartbeat:
        case ControlKind::sessionKeyOffer:
        case ControlKind::sessionKeyAccept:
        case ControlKind::udpProbe:
        case ControlKind::udpProbeAck:
        case ControlKind::motionEndpoint:
        case ControlKind::displaySet:
        case ControlKind::screenIdentitySet:
        case ControlKind::networkContext:
        case ControlKind::edgeApproachHint:
        case ControlKind::controlRelease:
            return {true, true};
        case ControlKind::arrangement:
        case ControlKind::displayArrangement:
        case ControlKind::meshArrangement:
        case ControlKind::meshRoster:
        case ControlKind::meshSettings:
        case ControlKind::controlClaim:
        case ControlKind::jumpSwitcherToggle:
        case ControlKind::jumpSwitcherSelection:
        case ControlKind::clipboardOffer:
        case ControlKind::clipboardUpdate:
        case ControlKind::clipboardRequest:
        case ControlKind::clipboardBundle:
        case ControlKind::clipboardBundleOffer:
        case ControlKind::clipboardBundleV2:
        case ControlKind::clipboardBundleOfferV2:
        case ControlKind::wakeEndpoints:
        case ControlKind::meshActivity:
        case ControlKind::notchDropPayload:
        case ControlKind::notchDropReceipt:
        case ControlKind::loginWindowKey:
        case ControlKind::wakeDisplay:
            return {true, false};
        case ControlKind::peerWillSleep:
        case ControlKind::peerWillQuit:
            return {false, true};
        case ControlKind::pairRequest:
        case ControlKind::pairResponse:
        case ControlKind::pairConfirm:
        case ControlKind::pairResult:
        case ControlKind::pairingRefused:
        case ControlKind::pairCommit:
        case ControlKind::pairReveal:
        case ControlKind::pairSasConfirm:
        case ControlKind::dragHandoff:
        case ControlKind::dragGesture:
        case ControlKind::pointerLockState:
        case ControlKind::unpair:
        case ControlKind::lockScreen:
        case ControlKind::sleepNow:
            return {false, false};
    }
    return {};
}

constexpr const char* notPinVerifiedLine =
    "drop session-phase control msg before pin-verified session — fail closed";

}  // namespace

void PeerSession::receiveControlMessage(const ControlMessage& message) {
    auto manager = ownerRole<SessionLifeCycleRole>();
    if (!manager) {
        dispatchControlMessage(message);
        return;
    }
    // The whole dispatch runs inside the life-cycle lock, so a retirement or replacement cannot
    // overtake a message half-way.
    std::lock_guard lifeCycle(manager->lifeCycleLock());
    if (!isCurrent()) {
        log_.notice("late control message ignored for replaced session");
        return;
    }
    dispatchControlMessage(message);
}

void PeerSession::dispatchControlMessage(const ControlMessage& message) {
    auto [phase, pinVerified, peerID] = withLock([](Core& core) {
        bool verified = core.phase == Phase::session && !core.unpinnedPairingAttempt;
        return std::tuple{core.phase, verified, core.peerID};
    });
    auto rule = dispatchRule(message.kind());
    if (phase == Phase::session) {
        if (auto manager = ownerRole<SessionLifeCycleRole>())
            manager->noteControlFrameReceived(peerID);
        if (rule.live) {
            uint64_t stamp = now();
            withLock([&](Core& core) {
                core.lastInboundNanos = stamp;
                core.lastControlInboundNanos = stamp;
                core.lastInboundSource = Core::InboundLivenessSource::control;
            });
        }
    }
    auto keyRole = withLock([](Core& core) { return core.peerKeyRole; });
    if (keyRole == PeerKeyRole::loginWindow && !rule.loginWindow) {
        log_.notice("login-window session: dropped {}", message.traceLabel());
        return;
    }
    routeControlMessage(message, pinVerified, peerID);
}

void PeerSession::routeControlMessage(const ControlMessage& message, bool pinVerified,
                                      const std::string& peerID) {
    auto gate = [&](const char* refusal = notPinVerifiedLine) {
        if (!pinVerified)
            log_.error("{}", refusal);
        return pinVerified;
    };
    const auto& payload = message.payload;
    switch (message.kind()) {
        case ControlKind::hello:
            handleHelloVersion(std::get<control::Hello>(payload), peerID);
            return;
        case ControlKind::pairRequest:
        case ControlKind::pairResponse:
        case ControlKind::pairConfirm:
        case ControlKind::pairResult:
        case ControlKind::pairingRefused:
            return;
        case ControlKind::pairCommit:
        case ControlKind::pairReveal:
        case ControlKind::pairSasConfirm:
            log_.error("legacy pairing message received on product control — failing closed");
            retireFromManager();
            return;
        case ControlKind::capabilities:
            if (gate("drop capabilities before pin-verified session — fail closed"))
                reconcileCapabilities(std::get<control::Capabilities>(payload));
            return;
        case ControlKind::heartbeat:
            if (gate())
                handleHeartbeat(std::get<control::Heartbeat>(payload), peerID);
            return;
        case ControlKind::sessionKeyOffer:
            if (gate())
                handleSessionKeyOffer(std::get<control::SessionKeyOffer>(payload));
            return;
        case ControlKind::sessionKeyAccept:
            if (gate())
                handleSessionKeyAccept(std::get<control::SessionKeyAccept>(payload));
            return;
        case ControlKind::udpProbe:
            // Probes travel as datagrams; a copy on the control channel means nothing.
            (void)gate();
            return;
        case ControlKind::udpProbeAck:
            if (gate())
                handleUdpProbeAck(std::get<control::UdpProbeAck>(payload));
            return;
        case ControlKind::motionEndpoint:
            if (gate())
                handleMotionEndpoint(std::get<control::MotionEndpoint>(payload));
            return;
        case ControlKind::displaySet:
            if (gate())
                handleDisplaySet(std::get<control::DisplaySet>(payload));
            return;
        case ControlKind::arrangement:
            if (gate())
                handleArrangement(std::get<control::Arrangement>(payload));
            return;
        case ControlKind::displayArrangement:
            if (gate())
                handleDisplayArrangement(std::get<control::DisplayArrangement>(payload));
            return;
        case ControlKind::screenIdentitySet:
            if (gate())
                handleScreenIdentitySet(std::get<control::ScreenIdentitySet>(payload));
            return;
        case ControlKind::meshArrangement:
            if (gate())
                handleMeshArrangement(std::get<control::MeshArrangement>(payload), peerID);
            return;
        case ControlKind::meshRoster:
            if (gate())
                handleMeshRoster(std::get<control::MeshRoster>(payload));
            return;
        case ControlKind::meshSettings:
            if (gate())
                handleMeshSettings(std::get<control::MeshSettings>(payload), peerID);
            return;
        case ControlKind::networkContext:
            if (gate())
                handleNetworkContext(std::get<control::NetworkContext>(payload), peerID);
            return;
        case ControlKind::controlClaim:
            if (gate())
                handleControlClaim(std::get<control::ControlClaim>(payload));
            return;
        case ControlKind::edgeApproachHint:
            if (gate())
                handleEdgeApproachHint(std::get<control::EdgeApproachHint>(payload));
            return;
        case ControlKind::jumpSwitcherToggle:
            if (gate())
                handleJumpSwitcherToggle(std::get<control::JumpSwitcherToggle>(payload));
            return;
        case ControlKind::jumpSwitcherSelection:
            if (gate())
                handleJumpSwitcherSelection(std::get<control::JumpSwitcherSelection>(payload));
            return;
        case ControlKind::clipboardOffer:
            if (gate())
                handleClipboardOffer(std::get<control::ClipboardOffer>(payload));
            return;
        case ControlKind::clipboardUpdate:
            if (gate())
                handleClipboardUpdate(std::get<control::ClipboardUpdate>(payload));
            return;
        case ControlKind::clipboardRequest:
            if (gate())
                handleClipboardRequest(std::get<control::ClipboardRequest>(payload));
            return;
        case ControlKind::clipboardBundle:
            if (gate())
                handleClipboardBundle(std::get<control::ClipboardBundle>(payload));
            return;
        case ControlKind::clipboardBundleOffer:
            if (gate())
                handleClipboardBundleOffer(std::get<control::ClipboardBundleOffer>(payload));
            return;
        case ControlKind::clipboardBundleV2:
            if (gate())
                handleClipboardBundleV2(std::get<control::ClipboardBundleV2>(payload));
            return;
        case ControlKind::clipboardBundleOfferV2:
            if (gate())
                handleClipboardBundleOfferV2(std::get<control::ClipboardBundleOfferV2>(payload));
            return;
        case ControlKind::wakeEndpoints:
            if (gate())
                handleWakeEndpoints(std::get<control::WakeEndpoints>(payload));
            return;
        case ControlKind::meshActivity:
            if (gate())
                handleMeshActivity(std::get<control::MeshActivity>(payload));
            return;
        case ControlKind::dragHandoff:
            if (gate("drop drag handoff before pin-verified session — fail closed"))
                handleDragHandoff(std::get<control::DragHandoff>(payload));
            return;
        case ControlKind::dragGesture: {
            bool admitted = withLock([](Core& core) {
                return core.phase == Phase::session && !core.unpinnedPairingAttempt &&
                       (core.peerCapabilities & CapabilityFlags::dragGesture) != 0;
            });
            if (!admitted) {
                log_.error(
                    "drop dragGesture before pin-verified session or from a peer without the capability — "
                    "fail closed");
                return;
            }
            handleDragGesture(std::get<control::DragGesture>(payload));
            return;
        }
        case ControlKind::notchDropPayload:
            if (gate())
                handleNotchDropPayload(std::get<control::NotchDropPayload>(payload));
            return;
        case ControlKind::notchDropReceipt:
            if (gate())
                handleNotchDropReceipt(std::get<control::NotchDropReceipt>(payload));
            return;
        case ControlKind::loginWindowKey:
            if (gate("drop loginWindowKey before pin-verified session — fail closed"))
                handleLoginWindowKey(std::get<control::LoginWindowKey>(payload));
            return;
        case ControlKind::pointerLockState:
            if (gate())
                handlePointerLockState(std::get<control::PointerLockState>(payload));
            return;
        case ControlKind::unpair:
            if (gate("drop unpair before pin-verified session — fail closed"))
                handleUnpair(std::get<control::Unpair>(payload));
            return;
        case ControlKind::controlRelease:
            if (gate())
                handleControlRelease(std::get<control::ControlRelease>(payload));
            return;
        case ControlKind::peerWillSleep:
            if (gate())
                handlePeerWillSleep(std::get<control::PeerWillSleep>(payload));
            return;
        case ControlKind::wakeDisplay:
            if (gate())
                handleWakeDisplay(std::get<control::WakeDisplay>(payload));
            return;
        case ControlKind::peerWillQuit:
            if (gate())
                handlePeerWillQuit(std::get<control::PeerWillQuit>(payload));
            return;
        case ControlKind::lockScreen:
            if (gate())
                handleLockScreen(std::get<control::LockScreen>(payload));
            return;
        case ControlKind::sleepNow:
            if (gate())
                handleSleepNow(std::get<control::SleepNow>(payload));
            return;
    }
}

void PeerSession::handleHelloVersion(const control::Hello& message, const std::string&) {
    if (message.version == helloVersion)
        return;
    log_.error(
        "peer protocol version {} != local {} — incompatible build; UPDATE the other Mac. Refusing session "
        "(no reconnect).",
        message.version, helloVersion);
    reportStatus(PeerStatus::discovered);
    retireFromManager();
}

void PeerSession::handleHeartbeat(const control::Heartbeat& message, const std::string& peerID) {
    auto manager = ownerRole<MotionRole>();
    if (!manager)
        return;
    auto readiness = linkReadinessFromHeartbeat(static_cast<uint8_t>(message.token & 0xff));
    auto display = peerDisplayStateFromHeartbeat(static_cast<uint8_t>((message.token >> 8) & 0xff));
    auto sharing = peerInputSharingStateFromHeartbeat(static_cast<uint8_t>((message.token >> 16) & 0xff));
    manager->setPeerReadiness(readiness, peerID);
    if (manager->storePeerDisplayState(display, peerID))
        manager->peerDisplayStateChanged(peerID, display);
    if (manager->storePeerInputSharing(sharing, peerID))
        manager->peerInputSharingChanged(peerID);
}

void PeerSession::handleUdpProbeAck(const control::UdpProbeAck& message) {
    uint64_t nowNanos = now();
    bool matched = withLock([&](Core& core) { return core.noteProbeAck(message.token, nowNanos); });
    if (matched)
        reevaluateMotionPath();
}

void PeerSession::handleNetworkContext(const control::NetworkContext& message, const std::string& peerID) {
    auto manager = ownerRole<MotionRole>();
    if (manager && manager->storePeerNetworkContext(message.context, peerID))
        manager->peerNetworkContextChanged(peerID, message.context);
}

void PeerSession::handleEdgeApproachHint(const control::EdgeApproachHint& message) {
    auto [controller, peerID] = withLock([](Core& core) {
        return std::pair{core.controlledBy, core.peerID};
    });
    if (controller != peerID || !cfg_.sink)
        return;
    cfg_.sink->setReturnGlow(message.active, message.edge,
                             Point{static_cast<double>(message.seamX), static_cast<double>(message.seamY)},
                             peerID);
}

void PeerSession::handleJumpSwitcherToggle(const control::JumpSwitcherToggle& message) {
    auto [controller, peerID] = withLock([](Core& core) {
        return std::pair{core.controlledBy, core.peerID};
    });
    if (controller != peerID || !cfg_.sink)
        return;
    cfg_.sink->showRemoteJumpSwitcher(message.hotkeyDisplay, peerID);
}

void PeerSession::handleJumpSwitcherSelection(const control::JumpSwitcherSelection& message) {
    auto [driving, peerID] = withLock([](Core& core) {
        return std::pair{core.controlOwnership.isRemote(), core.peerID};
    });
    if (!driving || !cfg_.sink)
        return;
    cfg_.sink->jumpSwitcherSelected(message.targetMachineID, peerID);
}

void PeerSession::handleMeshArrangement(const control::MeshArrangement& message, const std::string& peerID) {
    auto manager = ownerRole<ArrangementRole>();
    if (!manager)
        return;
    auto effect = manager->receiveMeshDocument(MeshArrangementWire::fromWire(message), peerID);
    manager->performMeshEffect(effect);
    manager->repairOwnMeshSeats();
}

void PeerSession::handleMeshSettings(const control::MeshSettings& message, const std::string& peerID) {
    auto manager = ownerRole<MeshRole>();
    if (!manager)
        return;
    manager->sendMeshSettingsDocument(manager->meshSettingsReceived(message.document, peerID));
}

void PeerSession::handleScreenIdentitySet(const control::ScreenIdentitySet& message) {
    auto manager = ownerRole<ArrangementRole>();
    if (!manager)
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    manager->storePeerScreenIdentities(peerID, message.identities);
    manager->refreshMeshConfiguration();
}

void PeerSession::handleMeshRoster(const control::MeshRoster& message) {
    auto manager = ownerRole<MeshRole>();
    if (!manager)
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    manager->receiveMeshRoster(message.peers, peerID);
}

void PeerSession::handleClipboardOffer(const control::ClipboardOffer& message) {
    auto manager = ownerRole<ClipboardRole>();
    if (!manager)
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    manager->clipboardOffer(peerID, message.offerID, message.files);
}

}  // namespace ferrovel
