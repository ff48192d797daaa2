// Every control message of the session's TLS control channel enters here: the current-session check,
// the liveness stamp, the login-window filter, the gate of each kind and its handler. Each kind's rule
// is one row of data; one visit over the payload reaches its handler. Refusals are logged and change
// nothing; no refusal is sent back.
#include <utility>

#include "FerrovelCore/Wire/MeshArrangementWire.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

constexpr const char* notPinVerifiedLine =
    "drop session-phase control msg before pin-verified session — fail closed";

// What one kind of control message is let through by.
struct DispatchRule {
    // What happens to the kind: its handler runs behind the gate, it is ignored (the old pairing
    // exchange answers nothing), or it ends the session (a legacy pairing step on a product link).
    enum class Action : uint8_t { handle, ignore, failClosed };
    // Who may send it: anyone, a pin-verified session, or a pin-verified peer that advertises gestures.
    enum class Gate : uint8_t { none, pinVerified, pinVerifiedWithDragGestures };

    bool live = false;         // refreshes the liveness stamp
    bool loginWindow = false;  // a login-window session may send it
    Action action = Action::handle;
    Gate gate = Gate::pinVerified;
    const char* refusal = notPinVerifiedLine;
};

DispatchRule dispatchRule(ControlKind kind) {
    using Action = DispatchRule::Action;
    using Gate = DispatchRule::Gate;
    switch (kind) {
        case ControlKind::hello:
            return {true, true, Action::handle, Gate::none};
        case ControlKind::capabilities:
            return {true, true, Action::handle, Gate::pinVerified,
                    "drop capabilities before pin-verified session — fail closed"};
        case ControlKind::heartbeat:
        case ControlKind::sessionKeyOffer:
        case ControlKind::sessionKeyAccept:
        case ControlKind::udpProbe:  // probes travel as datagrams; a copy here means nothing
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
        case ControlKind::wakeDisplay:
            return {true, false};
        case ControlKind::loginWindowKey:
            return {true, false, Action::handle, Gate::pinVerified,
                    "drop loginWindowKey before pin-verified session — fail closed"};
        case ControlKind::peerWillSleep:
        case ControlKind::peerWillQuit:
            return {false, true};
        case ControlKind::pairRequest:
        case ControlKind::pairResponse:
        case ControlKind::pairConfirm:
        case ControlKind::pairResult:
        case ControlKind::pairingRefused:
            return {false, false, Action::ignore, Gate::none};
        case ControlKind::pairCommit:
        case ControlKind::pairReveal:
        case ControlKind::pairSasConfirm:
            return {false, false, Action::failClosed, Gate::none,
                    "legacy pairing message received on product control — failing closed"};
        case ControlKind::dragHandoff:
            return {false, false, Action::handle, Gate::pinVerified,
                    "drop drag handoff before pin-verified session — fail closed"};
        case ControlKind::dragGesture:
        case ControlKind::dragGesturePiece:
            return {false, false, Action::handle, Gate::pinVerifiedWithDragGestures,
                    "drop dragGesture before pin-verified session or from a peer without the capability — "
                    "fail closed"};
        case ControlKind::unpair:
            return {false, false, Action::handle, Gate::pinVerified,
                    "drop unpair before pin-verified session — fail closed"};
        case ControlKind::pointerLockState:
        case ControlKind::lockScreen:
        case ControlKind::sleepNow:
            return {false, false};
    }
    return {false, false, Action::ignore, Gate::none};
}

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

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
    using Action = DispatchRule::Action;
    using Gate = DispatchRule::Gate;
    const auto rule = dispatchRule(message.kind());
    const uint64_t stamp = now();
    struct Facts {
        bool inSession = false;
        bool pinVerified = false;
        bool dragGestures = false;
        PeerKeyRole keyRole = PeerKeyRole::main;
        std::string peerID;
        bool firstPinnedFrame = false;
    };
    auto facts = withLock([&](Core& core) {
        Facts f{core.phase == Phase::session, core.phase == Phase::session && !core.unpinnedPairingAttempt,
                (core.peerCapabilities & CapabilityFlags::dragGesture) != 0, core.peerKeyRole, core.peerID};
        if (f.inSession && rule.live) {
            core.lastInboundNanos = stamp;
            core.lastControlInboundNanos = stamp;
            core.lastInboundSource = Core::InboundLivenessSource::control;
        }
        f.firstPinnedFrame = f.pinVerified && !std::exchange(core.sessionCompletionNoted, true);
        return f;
    });
    const std::string& peerID = facts.peerID;
    if (facts.inSession)
        if (auto manager = ownerRole<SessionLifeCycleRole>())
            manager->noteControlFrameReceived(peerID);
    if (facts.firstPinnedFrame)
        if (auto manager = ownerRole<MeshRole>())
            manager->noteSessionCompleted(peerID);
    if (facts.keyRole == PeerKeyRole::loginWindow && !rule.loginWindow) {
        log_.notice("login-window session: dropped {}", message.traceLabel());
        return;
    }
    switch (rule.action) {
        case Action::ignore:
            return;
        case Action::failClosed:
            log_.error("{}", rule.refusal);
            retireFromManager();
            return;
        case Action::handle:
            break;
    }
    bool admitted = rule.gate == Gate::none ||
                    (facts.pinVerified && (rule.gate == Gate::pinVerified || facts.dragGestures));
    if (!admitted) {
        log_.error("{}", rule.refusal);
        return;
    }
    std::visit(Overloaded{
                   [&](const control::Hello& m) { handleHelloVersion(m, peerID); },
                   // The kinds the rules ignore or end the session on never get here.
                   [](const control::PairRequest&) {},
                   [](const control::PairResponse&) {},
                   [](const control::PairConfirm&) {},
                   [](const control::PairResult&) {},
                   [](const control::PairingRefused&) {},
                   [](const control::PairCommit&) {},
                   [](const control::PairReveal&) {},
                   [](const control::PairSasConfirm&) {},
                   [&](const control::Capabilities& m) { reconcileCapabilities(m); },
                   [&](const control::Heartbeat& m) { handleHeartbeat(m, peerID); },
                   [&](const control::SessionKeyOffer& m) { handleSessionKeyOffer(m); },
                   [&](const control::SessionKeyAccept& m) { handleSessionKeyAccept(m); },
                   [](const control::UdpProbe&) {},
                   [&](const control::UdpProbeAck& m) { handleUdpProbeAck(m); },
                   [&](const control::MotionEndpoint& m) { handleMotionEndpoint(m); },
                   [&](const control::DisplaySet& m) { handleDisplaySet(m); },
                   [&](const control::Arrangement& m) { handleArrangement(m); },
                   [&](const control::DisplayArrangement& m) { handleDisplayArrangement(m); },
                   [&](const control::ScreenIdentitySet& m) { handleScreenIdentitySet(m); },
                   [&](const control::MeshArrangement& m) { handleMeshArrangement(m, peerID); },
                   [&](const control::MeshRoster& m) { handleMeshRoster(m); },
                   [&](const control::MeshSettings& m) { handleMeshSettings(m, peerID); },
                   [&](const control::NetworkContext& m) { handleNetworkContext(m, peerID); },
                   [&](const control::ControlClaim& m) { handleControlClaim(m); },
                   [&](const control::EdgeApproachHint& m) { handleEdgeApproachHint(m); },
                   [&](const control::JumpSwitcherToggle& m) { handleJumpSwitcherToggle(m); },
                   [&](const control::JumpSwitcherSelection& m) { handleJumpSwitcherSelection(m); },
                   [&](const control::ClipboardOffer& m) { handleClipboardOffer(m); },
                   [&](const control::ClipboardUpdate& m) { handleClipboardUpdate(m); },
                   [&](const control::ClipboardRequest& m) { handleClipboardRequest(m); },
                   [&](const control::ClipboardBundle& m) { handleClipboardBundle(m); },
                   [&](const control::ClipboardBundleOffer& m) { handleClipboardBundleOffer(m); },
                   [&](const control::ClipboardBundleV2& m) { handleClipboardBundleV2(m); },
                   [&](const control::ClipboardBundleOfferV2& m) { handleClipboardBundleOfferV2(m); },
                   [&](const control::WakeEndpoints& m) { handleWakeEndpoints(m); },
                   [&](const control::MeshActivity& m) { handleMeshActivity(m); },
                   [&](const control::DragHandoff& m) { handleDragHandoff(m); },
                   [&](const control::DragGesture& m) { handleDragGesture(m); },
                   [&](const control::DragGesturePiece& m) { handleDragGesturePiece(m); },
                   [&](const control::NotchDropPayload& m) { handleNotchDropPayload(m); },
                   [&](const control::NotchDropReceipt& m) { handleNotchDropReceipt(m); },
                   [&](const control::LoginWindowKey& m) { handleLoginWindowKey(m); },
                   [&](const control::PointerLockState& m) { handlePointerLockState(m); },
                   [&](const control::Unpair& m) { handleUnpair(m); },
                   [&](const control::ControlRelease& m) { handleControlRelease(m); },
                   [&](const control::PeerWillSleep& m) { handlePeerWillSleep(m); },
                   [&](const control::WakeDisplay& m) { handleWakeDisplay(m); },
                   [&](const control::PeerWillQuit& m) { handlePeerWillQuit(m); },
                   [&](const control::LockScreen& m) { handleLockScreen(m); },
                   [&](const control::SleepNow& m) { handleSleepNow(m); },
               },
               message.payload);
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
    auto reported = linkReadinessFromHeartbeat(static_cast<uint8_t>(message.token & 0xff));
    auto readiness = withLock([&](Core& core) { return core.admitPeerReadiness(reported); });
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
