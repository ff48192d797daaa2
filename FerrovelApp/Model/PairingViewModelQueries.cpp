// What the interface asks the app model: each answer is read from the published state (and the engines'
// own state, each under its own lock) when asked, so it follows every change.
#include "FerrovelApp/Model/PairingViewModel.h"

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModelPointerSharing.h"
#include "FerrovelApp/Model/SharingState.h"
#include "FerrovelApp/Model/WifiMismatch.h"
#include "FerrovelApp/Pairing/PeerDisplayName.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

namespace ferrovel {

namespace {
constexpr const char* context = "PairingViewModel";

bool hasSession(std::optional<PeerStatus> status) {
    return status == PeerStatus::connected || status == PeerStatus::inputReady ||
           status == PeerStatus::remote;
}
}  // namespace

std::optional<std::string> PairingViewModel::sinkActivePeer() const {
    return remoteSink_ ? remoteSink_->activePeer() : std::nullopt;
}

std::optional<std::string> PairingViewModel::sinkBeingControlled() const {
    return remoteSink_ ? remoteSink_->beingControlled() : std::nullopt;
}

bool PairingViewModel::driverPointerLockedToScreen() const {
    const auto driver = pointer_ ? pointer_->edgeDriverBox.get() : nullptr;
    return driver &&
           driver->withState([](EdgeCrossingDriver::State& state) { return state.pointerLockedToScreen; });
}

std::optional<std::string> PairingViewModel::driverDrivenPeer() const {
    const auto driver = pointer_ ? pointer_->edgeDriverBox.get() : nullptr;
    if (!driver)
        return std::nullopt;
    const std::optional<MachineID> peer =
        driver->withState([](EdgeCrossingDriver::State& state) { return state.peerUnderPointer(); });
    return peer ? std::optional(peer->raw) : std::nullopt;
}

bool PairingViewModel::driverHasEngine() const {
    const auto driver = pointer_ ? pointer_->edgeDriverBox.get() : nullptr;
    return driver &&
           driver->withState([](EdgeCrossingDriver::State& state) { return state.engine.has_value(); });
}

std::optional<NetworkLinkContext> PairingViewModel::managerNetworkContext(const std::string&) const {
    // No session manager yet, so no peer has reported its network.
    return std::nullopt;
}

bool PairingViewModel::managerPeerShowsPointerLock(const std::string&) const {
    // No session manager yet, so no peer session is established.
    return false;
}

std::optional<PeerStatus> PairingViewModel::statusOf(const std::string& machineID) const {
    const auto found = published_.peerStatuses.find(machineID);
    if (found == published_.peerStatuses.end())
        return std::nullopt;
    return found->second;
}

std::string PairingViewModel::displayName(const std::string& machineID) const {
    return peerDisplayName(machineID, published_.discoveredPeers, lastAdvertisedNames_.get(),
                           published_.pairedPeers);
}

std::string PairingViewModel::macName(const std::string& machineID, const std::string& pinnedName) const {
    const LastAdvertisedPeerNameStore* names = lastAdvertisedNames_.get();
    return MacNames::macName(machineID, pinnedName, published_.discoveredPeers,
                             [names](const std::string& id) -> std::optional<std::string> {
                                 return names ? names->name(id) : std::nullopt;
                             });
}

quint8 PairingViewModel::sharingState() const {
    return static_cast<quint8>(sharingLevel(published_.pairedPeers, published_.peerStatuses, sinkActivePeer(),
                                            published_.beingDrivenBy.has_value()));
}

std::optional<std::string> PairingViewModel::sharingPeerName() const {
    if (published_.beingDrivenBy)
        return published_.beingDrivenBy;
    for (const PinnedPeer& peer : published_.pairedPeers)
        if (statusOf(peer.machineID) == PeerStatus::remote)
            return macName(peer.machineID, peer.deviceName);
    return std::nullopt;
}

std::optional<std::string> PairingViewModel::pointerHolderName() const {
    const std::optional<std::string>& holder = published_.pointerHeldByPeerID;
    if (!holder)
        return std::nullopt;
    for (const PinnedPeer& peer : published_.pairedPeers)
        if (peer.machineID == *holder)
            return macName(peer.machineID, peer.deviceName);
    return MacNames::fallbackMacLabel(*holder);
}

std::vector<std::string> PairingViewModel::degradedPermissions() const {
    return MacNames::missingPermissionNames(published_.accessibilityGranted,
                                            published_.inputMonitoringGranted, published_.localNetworkDenied);
}

std::optional<std::string> PairingViewModel::visibleConnectionTroublePeer() const {
    if (published_.localLinkState != LocalLinkState::attached)
        return std::nullopt;
    return published_.connectionTroublePeer;
}

std::optional<std::string> PairingViewModel::visibleConnectionUnreachablePeer() const {
    if (published_.localLinkState != LocalLinkState::attached)
        return std::nullopt;
    return published_.connectionUnreachablePeer;
}

std::optional<std::string> PairingViewModel::wifiMismatchNotice() const {
    return ferrovel::wifiMismatchNotice(
        published_.localNetworkContext, published_.pairedPeers, published_.peerStatuses,
        [this](const std::string& id) { return managerNetworkContext(id); },
        [this](const PinnedPeer& peer) { return macName(peer.machineID, peer.deviceName); });
}

std::vector<DiscoveredPeer> PairingViewModel::availablePeers() const {
    std::set<std::string> pairedNames;
    for (const PinnedPeer& peer : published_.pairedPeers)
        pairedNames.insert(DiscoveryTXT::serviceInstanceName(peer.machineID));
    std::vector<DiscoveredPeer> offered;
    for (const DiscoveredPeer& peer : published_.discoveredPeers)
        if (!pairedNames.contains(peer.machineIDHash) && !hasSession(statusOf(peer.machineIDHash)))
            offered.push_back(peer);
    return offered;
}

QString PairingViewModel::statusLabel(const QString& machineID) const {
    return QString::fromStdString(statusLabel(machineID.toStdString()));
}

std::string PairingViewModel::statusLabel(const std::string& machineID) const {
    const std::optional<PeerStatus> status = statusOf(machineID);
    //: Paired row status
    const char* paired = QT_TRANSLATE_NOOP("PairingViewModel", "Paired");
    if (!status)
        return localized(context, paired).toStdString();
    switch (*status) {
        case PeerStatus::discovered:
            //: Paired row status
            return localized(context, "Discovered").toStdString();
        case PeerStatus::pairing:
            //: Paired row status while pairing
            return localized(context, "Pairing\u2026").toStdString();
        case PeerStatus::paired:
            return localized(context, paired).toStdString();
        case PeerStatus::connected:
            //: Paired row status while the link comes up
            return localized(context, "Connecting\u2026").toStdString();
        case PeerStatus::inputReady:
            //: Paired row status
            return localized(context, "Connected").toStdString();
        case PeerStatus::remote:
            //: Paired row status while this Mac drives it
            return localized(context, "Controlling").toStdString();
    }
    return localized(context, paired).toStdString();
}

bool PairingViewModel::isInputReady(const std::string& machineID) const {
    const std::optional<PeerStatus> status = statusOf(machineID);
    return status == PeerStatus::inputReady || status == PeerStatus::remote;
}

bool PairingViewModel::isControlling(const std::string& machineID) const {
    return statusOf(machineID) == PeerStatus::remote;
}

std::vector<std::string> PairingViewModel::fingerprintWords(const std::string& machineID) const {
    for (const PinnedPeer& peer : published_.pairedPeers)
        if (peer.machineID == machineID)
            return FingerprintWords::render(peer.fingerprint);
    return {};
}

std::optional<std::string> PairingViewModel::introducedByName(const std::string& machineID) const {
    if (!introductionLedger_)
        return std::nullopt;
    const DefaultsStringTable& introducedBy = introductionLedger_->introducedBy();
    const auto found = introducedBy.find(machineID);
    if (found == introducedBy.end())
        return std::nullopt;
    std::string name = displayName(found->second);
    return name.empty() ? found->second : name;
}

void PairingViewModel::reportControlSessionActivity() {
    const bool active =
        sharingState() == static_cast<quint8>(SharingLevel::sharing) && !published_.inputSharingPaused;
    if (active == lastReportedControlSessionActive_)
        return;
    lastReportedControlSessionActive_ = active;
    if (onControlSessionActiveChanged_)
        onControlSessionActiveChanged_(active);
}

}  // namespace ferrovel
