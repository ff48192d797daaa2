// The writers of the published state: one announcement before the change, one signal after it.
#include "FerrovelApp/Model/PairingViewModel.h"

#include "FerrovelApp/LoginScreen/PreLoginModel.h"

namespace ferrovel {

template <typename T>
void PairingViewModel::publish(T PairingPublishedState::*field, T value,
                               void (PairingViewModel::*changed)()) {
    if (published_.*field == value)
        return;
    Q_EMIT aboutToChange();
    published_.*field = std::move(value);
    ++revision_;
    Q_EMIT(this->*changed)();
    Q_EMIT publishedStateChanged();
}

void PairingViewModel::setIsBrowsing(bool v) {
    publish(&PairingPublishedState::isBrowsing, v, &PairingViewModel::isBrowsingChanged);
}
void PairingViewModel::setScanning(bool v) {
    publish(&PairingPublishedState::scanning, v, &PairingViewModel::scanningChanged);
}
void PairingViewModel::setDiscoveredPeers(std::vector<DiscoveredPeer> v) {
    publish(&PairingPublishedState::discoveredPeers, std::move(v), &PairingViewModel::discoveredPeersChanged);
}
void PairingViewModel::setUnreachablePeers(MachineIDSet v) {
    publish(&PairingPublishedState::unreachablePeers, std::move(v),
            &PairingViewModel::unreachablePeersChanged);
}
void PairingViewModel::setPairedPeers(std::vector<PinnedPeer> v) {
    publish(&PairingPublishedState::pairedPeers, std::move(v), &PairingViewModel::pairedPeersChanged);
    if (options_.preLogin)
        options_.preLogin->pairedMacsPublished(published_.pairedPeers);
}
void PairingViewModel::setLocalNetworkDenied(bool v) {
    publish(&PairingPublishedState::localNetworkDenied, v, &PairingViewModel::localNetworkDeniedChanged);
}
void PairingViewModel::setDiscoveryUnavailable(std::optional<std::string> v) {
    publish(&PairingPublishedState::discoveryUnavailable, std::move(v),
            &PairingViewModel::discoveryUnavailableChanged);
}
void PairingViewModel::setAccessibilityGranted(bool v) {
    publish(&PairingPublishedState::accessibilityGranted, v, &PairingViewModel::accessibilityGrantedChanged);
}
void PairingViewModel::setInputMonitoringGranted(bool v) {
    publish(&PairingPublishedState::inputMonitoringGranted, v,
            &PairingViewModel::inputMonitoringGrantedChanged);
}
void PairingViewModel::setSetupError(std::optional<std::string> v) {
    publish(&PairingPublishedState::setupError, std::move(v), &PairingViewModel::setupErrorChanged);
}
void PairingViewModel::setPeerStatuses(PeerStatusMap v) {
    publish(&PairingPublishedState::peerStatuses, std::move(v), &PairingViewModel::peerStatusesChanged);
}
void PairingViewModel::setBeingDrivenBy(std::optional<std::string> v) {
    publish(&PairingPublishedState::beingDrivenBy, std::move(v), &PairingViewModel::beingDrivenByChanged);
}
void PairingViewModel::setBeingDrivenByMachineID(std::optional<std::string> v) {
    publish(&PairingPublishedState::beingDrivenByMachineID, std::move(v),
            &PairingViewModel::beingDrivenByMachineIDChanged);
}
void PairingViewModel::setLocalDisplays(std::vector<Display> v) {
    publish(&PairingPublishedState::localDisplays, std::move(v), &PairingViewModel::localDisplaysChanged);
}
void PairingViewModel::setArrangementPlacement(std::optional<LayoutPlacement> v) {
    publish(&PairingPublishedState::arrangementPlacement, std::move(v),
            &PairingViewModel::arrangementPlacementChanged);
}
void PairingViewModel::setArrangementSeatRefused(bool v) {
    publish(&PairingPublishedState::arrangementSeatRefused, v,
            &PairingViewModel::arrangementSeatRefusedChanged);
}
void PairingViewModel::setMeshFixLayoutTrouble(std::optional<MeshFixLayoutTrouble> v) {
    publish(&PairingPublishedState::meshFixLayoutTrouble, v, &PairingViewModel::meshFixLayoutTroubleChanged);
}
void PairingViewModel::setConnectionTroublePeer(std::optional<std::string> v) {
    publish(&PairingPublishedState::connectionTroublePeer, std::move(v),
            &PairingViewModel::connectionTroublePeerChanged);
}
void PairingViewModel::setConnectionUnreachablePeer(std::optional<std::string> v) {
    publish(&PairingPublishedState::connectionUnreachablePeer, std::move(v),
            &PairingViewModel::connectionUnreachablePeerChanged);
}
void PairingViewModel::setTrustTrouble(std::optional<TrustTrouble::Notice> v) {
    publish(&PairingPublishedState::trustTrouble, std::move(v), &PairingViewModel::trustTroubleChanged);
}
void PairingViewModel::setLocalNetworkContext(NetworkLinkContext v) {
    publish(&PairingPublishedState::localNetworkContext, std::move(v),
            &PairingViewModel::localNetworkContextChanged);
}
void PairingViewModel::setLocalLinkState(LocalLinkState v) {
    publish(&PairingPublishedState::localLinkState, v, &PairingViewModel::localLinkStateChanged);
}
void PairingViewModel::setJumpFailureMessage(std::optional<std::string> v) {
    publish(&PairingPublishedState::jumpFailureMessage, std::move(v),
            &PairingViewModel::jumpFailureMessageChanged);
}
void PairingViewModel::setPairingFailureMessage(std::optional<std::string> v) {
    publish(&PairingPublishedState::pairingFailureMessage, std::move(v),
            &PairingViewModel::pairingFailureMessageChanged);
}
void PairingViewModel::setUnresponsivePeers(MachineIDSet v) {
    publish(&PairingPublishedState::unresponsivePeers, std::move(v),
            &PairingViewModel::unresponsivePeersChanged);
}
void PairingViewModel::setWakeOnLANEnabled(bool v) {
    publish(&PairingPublishedState::wakeOnLANEnabled, v, &PairingViewModel::wakeOnLANEnabledChanged);
}
void PairingViewModel::setAutoWakeEnabled(bool v) {
    publish(&PairingPublishedState::autoWakeEnabled, v, &PairingViewModel::autoWakeEnabledChanged);
}
void PairingViewModel::setInputSharingPaused(bool v) {
    publish(&PairingPublishedState::inputSharingPaused, v, &PairingViewModel::inputSharingPausedChanged);
}
void PairingViewModel::setPointerLockedToScreen(bool v) {
    publish(&PairingPublishedState::pointerLockedToScreen, v,
            &PairingViewModel::pointerLockedToScreenChanged);
}
void PairingViewModel::setPointerHeldByPeerID(std::optional<std::string> v) {
    publish(&PairingPublishedState::pointerHeldByPeerID, std::move(v),
            &PairingViewModel::pointerHeldByPeerIDChanged);
}
void PairingViewModel::setPointerLockHotkeyDisplay(std::string v) {
    publish(&PairingPublishedState::pointerLockHotkeyDisplay, std::move(v),
            &PairingViewModel::pointerLockHotkeyDisplayChanged);
}
void PairingViewModel::setMeshParticipants(std::vector<MeshParticipantSummary> v) {
    publish(&PairingPublishedState::meshParticipants, std::move(v),
            &PairingViewModel::meshParticipantsChanged);
}
void PairingViewModel::publishMeshForceAwake(bool v) {
    publish(&PairingPublishedState::meshForceAwake, v, &PairingViewModel::meshForceAwakeChanged);
}
void PairingViewModel::publishPowerControlProblem(std::string v) {
    publish(&PairingPublishedState::powerControlProblem, std::move(v),
            &PairingViewModel::powerControlProblemChanged);
}
void PairingViewModel::setPendingPairing(std::optional<PendingPairing> v) {
    publish(&PairingPublishedState::pendingPairing, std::move(v), &PairingViewModel::pendingPairingChanged);
}

}  // namespace ferrovel
