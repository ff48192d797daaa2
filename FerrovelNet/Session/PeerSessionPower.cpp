// Power and presence between paired Macs: wake endpoints, mesh activity, sleep and quit announcements,
// requests to wake, lock or sleep this Mac, the pointer-lock notice and the notch drop messages.
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

// An unlock applies from any peer, so a held lock can always be released even after control has
// moved on. Example: with controlledBy "A", a lock notice from "B" is ignored but an unlock from
// "B" passes. With no controller, the empty optional equals no peer and a lock notice is ignored.
bool ControlState::pointerLockNoticeApplies(bool locked, const std::optional<std::string>& controlledBy,
                                            const std::string& peer) {
    return !locked || controlledBy == peer;
}

// The endpoints are stored under the session's own peer ID, not under anything the message says,
// so a peer can only supply addresses for itself.
void PeerSession::handleWakeEndpoints(const control::WakeEndpoints& message) {
    auto [peerID, flags] = peerAndCapabilities();
    if (!CapabilityFlags::supports(flags, CapabilityFlags::wakeOnLAN)) {
        log_.error("drop wakeEndpoints from peer without wakeOnLAN capability — fail closed");
        return;
    }
    if (auto manager = ownerRole<PowerPresenceRole>())
        manager->storePeerWakeEndpoints(message.endpoints, peerID);
}

// The frame is passed on with the local time of handling. Without a manager or a coordinator it is
// dropped silently.
void PeerSession::handleMeshActivity(const control::MeshActivity& message) {
    auto [peerID, flags] = peerAndCapabilities();
    if (!CapabilityFlags::supports(flags, CapabilityFlags::meshSleepSync)) {
        log_.error("drop meshActivity from peer without meshSleepSync capability — fail closed");
        return;
    }
    if (auto manager = ownerRole<PowerPresenceRole>())
        if (auto coordinator = manager->meshCoordinator())
            coordinator->receive(message.frame, peerID, now());
}

// The session keeps nothing of the payload: it adds the peer ID and hands it to the callback, if
// one is set. The operation ID travels along, and the receipt handler passes on the same kind of
// field.
void PeerSession::handleNotchDropPayload(const control::NotchDropPayload& message) {
    auto [peerID, flags] = peerAndCapabilities();
    if (!CapabilityFlags::supports(flags, CapabilityFlags::notchDrop)) {
        log_.error("drop notchDropPayload from peer without notchDrop capability — fail closed");
        return;
    }
    if (auto manager = ownerRole<DragRole>())
        if (auto callback = manager->onNotchDropPayload())
            callback(peerID, message.operationID, message.kind, message.data);
}

// Behind the same capability as the payload, so a peer that cannot send drops cannot report on
// them either.
void PeerSession::handleNotchDropReceipt(const control::NotchDropReceipt& message) {
    auto [peerID, flags] = peerAndCapabilities();
    if (!CapabilityFlags::supports(flags, CapabilityFlags::notchDrop)) {
        log_.error("drop notchDropReceipt from peer without notchDrop capability — fail closed");
        return;
    }
    if (auto manager = ownerRole<DragRole>())
        if (auto callback = manager->onNotchDropReceipt())
            callback(peerID, message.operationID, message.status);
}

// Unlike a quit, no announcement callback runs here; the session is only retired.
void PeerSession::handlePeerWillSleep(const control::PeerWillSleep&) {
    log_.notice(
        "peer announced impending sleep — retiring session so a fresh reconnect can wake its display");
    retire();
}

void PeerSession::handlePeerWillQuit(const control::PeerWillQuit&) {
    log_.notice("peer announced it is quitting — retiring session without arming Wake-on-LAN");
    auto peerID = withLock([](Core& core) { return core.peerID; });
    // The callback runs before retire(), so its listener knows the peer is quitting by the time
    // the session goes down.
    if (auto manager = ownerRole<PowerPresenceRole>())
        if (auto callback = manager->onPeerAnnouncedQuit())
            callback(peerID);
    retire();
}

void PeerSession::handleWakeDisplay(const control::WakeDisplay&) {
    log_.notice("peer requested display wake — declaring user activity to power the panel");
    if (cfg_.sink)
        cfg_.sink->wakeLocalDisplay();
}

void PeerSession::handlePointerLockState(const control::PointerLockState& message) {
    // The peer, its capabilities and the current controller are read in one lock section, so the
    // comparison below never mixes values from before and after a change of control.
    auto [peerID, flags, controlledBy] = withLock([](Core& core) {
        return std::tuple{core.peerID, core.peerCapabilities, core.controlledBy};
    });
    if (!CapabilityFlags::supports(flags, CapabilityFlags::pointerLockState)) {
        log_.notice("drop pointerLockState — peer never advertised bit 33");
        return;
    }
    if (!Core::pointerLockNoticeApplies(message.locked, controlledBy, peerID))
        return;
    // The peer ID goes with the state, so the sink can tell whose notice it is.
    if (cfg_.sink)
        cfg_.sink->setPointerLockHeld(message.locked, peerID);
}

// The session only gathers facts: whether the peer advertised the capability and whether this Mac
// is driving it. The manager decides, so a missing capability is passed on as a fact instead of
// being dropped early as in the handlers above.
void PeerSession::handleLockScreen(const control::LockScreen&) {
    auto [peerID, flags] = peerAndCapabilities();
    bool advertised = CapabilityFlags::supports(flags, CapabilityFlags::lockScreenSync);
    auto manager = manager_.lock();
    // Without the manager nobody can judge consent or repeats, so the request is dropped.
    if (!manager) {
        log_.notice("drop lockScreen — manager gone");
        return;
    }
    bool controlling = manager->isDriving(peerID);
    if (!manager->shouldHonorLockRequest(peerID, advertised, controlling)) {
        log_.notice(
            "drop lockScreen — capability={} controlling={}, or consent off / already locked / this Mac "
            "drove the requester within 5 s / duplicate within 1 s",
            advertised, controlling);
        return;
    }
    log_.notice("peer requested screen lock — locking this Mac");
    if (cfg_.sink)
        cfg_.sink->lockLocalScreen();
}

// Follows the same path as the lock request, with its own capability and its own manager decision,
// so consent to one does not imply consent to the other here.
void PeerSession::handleSleepNow(const control::SleepNow&) {
    auto [peerID, flags] = peerAndCapabilities();
    bool advertised = CapabilityFlags::supports(flags, CapabilityFlags::sleepSync);
    auto manager = manager_.lock();
    if (!manager) {
        log_.notice("drop sleepNow — manager gone");
        return;
    }
    bool controlling = manager->isDriving(peerID);
    if (!manager->shouldHonorSleepRequest(peerID, advertised, controlling)) {
        log_.notice(
            "drop sleepNow — capability={} controlling={}, or consent off / this Mac controlled the "
            "requester within 5 s / duplicate",
            advertised, controlling);
        return;
    }
    log_.notice("peer requested sleep — sleeping this Mac");
    // Reached only after the manager has agreed. Without a sink the request ends with the log
    // line.
    if (cfg_.sink)
        cfg_.sink->sleepLocalMac();
}

}  // namespace ferrovel
