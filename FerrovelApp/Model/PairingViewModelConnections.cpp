// The panel's connection actions: dialling a discovered Mac (under its machine ID once it is paired),
// pairing from the trust banner, unpairing, reconnecting, and the privacy page of a missing permission.
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Pairing/PairingFailureNotice.h"
#include "FerrovelApp/Onboarding/PermissionModel.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

namespace ferrovel {

void PairingViewModel::connect(const DiscoveredPeer& peer) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const PinnedPeer& paired : published_.pairedPeers)
        pairs.emplace_back(paired.machineID, DiscoveryTXT::serviceInstanceName(paired.machineID));
    if (const auto machineID = MacNames::pairedMachineID(peer.machineIDHash, pairs)) {
        forgetUnreachable(peer.machineIDHash);
        connect(*machineID);
        return;
    }
    dialByServiceName(peer);
}

void PairingViewModel::forgetUnreachable(const std::string& machineIDHash) {
    if (!published_.unreachablePeers.count(machineIDHash))
        return;
    MachineIDSet unreachable = published_.unreachablePeers;
    unreachable.erase(machineIDHash);
    setUnreachablePeers(std::move(unreachable));
}

void PairingViewModel::dialByServiceName(const DiscoveredPeer& peer) {
    forgetUnreachable(peer.machineIDHash);
    // A new pairing: the line about the last one that failed goes.
    if (pairingFailures_)
        pairingFailures_->clear();
    if (sessionManager_)
        sessionManager_->connect(peer.machineIDHash, peer.endpoint, peer.directEndpoint);
}

bool PairingViewModel::pair(const std::string& machineID) {
    const std::optional<DiscoveredPeer> peer =
        PeerPresence::discoveredPeerForMachineID(machineID, published_.discoveredPeers);
    if (!peer)
        return false;
    // Pairing by hand is a pairing dial under the Mac's service name even where a pin is held under
    // its machine ID: the Mac offered for it presents another identity than the one pinned here (it was
    // set up afresh), and a pin-verified dial could only fail. The new pin replaces the old one once
    // both users confirm the code.
    dialByServiceName(*peer);
    return true;
}

void PairingViewModel::unpair(const PinnedPeer& peer) {
    // The tombstone first: the other Mac is told of the unpair when it next dials in.
    unpairTombstones_->add(peer);
    if (sessionManager_)
        sessionManager_->unpairAndDisconnect(peer.machineID);
    pinStore_->remove(peer.machineID);
    // Whether or not the Mac was ever allowed at the login window.
    loginWindowPins_->remove(peer.machineID);
    // The Macs it introduced that never linked here go with it: its word was all that vouched for them.
    const std::vector<std::string> introduced = introductionLedger_->unlinkedIntroductionsOf(peer.machineID);
    for (const std::string& machineID : introduced) {
        if (sessionManager_)
            sessionManager_->disconnect(machineID);
        pinStore_->remove(machineID);
    }
    if (!introduced.empty())
        DebugTrace::log("pair", [&] {
            return "unpair " + peer.machineID + ": removed " + std::to_string(introduced.size()) +
                   " Macs it introduced that never linked here";
        });
    if (sessionManager_)
        sessionManager_->pinSetDidShrink();
    for (const std::string& machineID : introduced)
        forgetPeerLiveState(machineID);
    forgetPeerLiveState(peer.machineID);
    // Last, so the list reflects whatever the upkeep above changed.
    refreshPairedPeers();
}

void PairingViewModel::reconnect(const std::string& machineID) {
    if (const std::optional<DiscoveredPeer> peer =
            PeerPresence::discoveredPeerForMachineID(machineID, published_.discoveredPeers)) {
        if (sessionManager_)
            sessionManager_->reconnectRediscovered(machineID, peer->endpoint, peer->directEndpoint);
        return;
    }
    if (sessionManager_) {
        if (PeerPresence::isConnectedOrBetter(statusOf(machineID)) && sessionManager_->reestablish(machineID))
            return;
        sessionManager_->disconnect(machineID);
    }
    forgetPeerLiveState(machineID);
}

void PairingViewModel::forgetPeerLiveState(const std::string& machineID) {
    if (published_.peerStatuses.count(machineID)) {
        PeerStatusMap statuses = published_.peerStatuses;
        statuses.erase(machineID);
        setPeerStatuses(std::move(statuses));
    }
    refreshPairedPeers();
    feedWakePolicy(WakePolicyEvent::forPeer(WakePolicyEvent::Kind::peerSessionForgotten, machineID));
    reconcileMeshEdges();
    refreshOfflineWakeSeams();
    refreshBeingDrivenBy();
}

std::string PairingViewModel::permissionSettingsURL() const {
    PermissionKind kind = PermissionKind::localNetwork;
    if (!published_.accessibilityGranted)
        kind = PermissionKind::accessibility;
    else if (!published_.inputMonitoringGranted)
        kind = PermissionKind::inputMonitoring;
    return PermissionDeepLink::url(kind, true).value_or(std::string());
}

void PairingViewModel::openPermissionSettings() {
    // Nothing here handles the privacy pages' scheme: opening one does nothing, as for any URL that
    // cannot be opened.
    if (options_.workspace)
        options_.workspace->open(permissionSettingsURL());
}

}  // namespace ferrovel
