// This Mac's own network as the model publishes it and tells the manager, and the Network pane's
// readings of the links to paired Macs.
#include <algorithm>

#include <fmt/format.h>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Network/WiFiNetworkMonitor.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Reachability/PeerPresence.h"

namespace ferrovel {

void PairingViewModel::applyLocalNetworkContext(const NetworkLinkContext& context) {
    setLocalNetworkContext(context);
    // The manager keeps its own copy, which may have moved on since the last report.
    if (sessionManager_)
        sessionManager_->setLocalNetworkContext(context);
}

void PairingViewModel::applyLocalLinkState(LocalLinkState state) {
    setLocalLinkState(state);
}

void PairingViewModel::startWiFiNetworkMonitor() {
    if (wifiNetworkMonitor_ || !makeWiFiNetworkMonitor_)
        return;
    std::shared_ptr<WiFiNetworkMonitor> monitor = makeWiFiNetworkMonitor_();
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    monitor->setOnUpdate([weak](const NetworkLinkContext& context) {
        if (const auto self = weak.lock())
            self->applyLocalNetworkContext(context);
    });
    monitor->setOnLinkStateChange([weak](LocalLinkState state) {
        if (const auto self = weak.lock())
            self->applyLocalLinkState(state);
    });
    wifiNetworkMonitor_ = std::move(monitor);
    wifiNetworkMonitor_->start();
}

std::vector<NetworkPeerReading> PairingViewModel::networkPeerReadings() const {
    const std::shared_ptr<PeerSessionManager> manager = sessionManager_;
    if (!manager)
        return {};
    // One snapshot and one clock reading for every row.
    const auto snapshot = manager->linkHealthSnapshot();
    const uint64_t clock = manager->linkHealthClockNanos();
    return NetworkPeerReadings::make(
        published_.pairedPeers, snapshot, clock,
        [&manager](const std::string& peer) { return manager->motionTelemetry(peer); },
        [this](const std::string& peer) { return displayName(peer); });
}

size_t PairingViewModel::connectedPairedPeerCount() const {
    return static_cast<size_t>(std::count_if(
        published_.pairedPeers.begin(), published_.pairedPeers.end(), [this](const PinnedPeer& peer) {
            return PeerPresence::isConnectedOrBetter(statusOf(peer.machineID));
        }));
}

std::string PairingViewModel::droppedStatusTraceMessage(std::optional<PeerStatus> status,
                                                        const std::string& peer) {
    return fmt::format(
        "dropped a coalesced status={} for peer={} the manager has already retired \u2014 clearing instead",
        status ? peerStatusName(*status) : "none", peer);
}

}  // namespace ferrovel
