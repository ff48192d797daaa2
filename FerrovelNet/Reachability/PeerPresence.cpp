#include "FerrovelNet/Reachability/PeerPresence.h"

#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel::PeerPresence {

namespace {

std::string tieKey(const DiscoveredPeer& peer) {
    const std::string serviceName =
        peer.endpoint.kind == platform::NetworkEndpoint::Kind::service ? peer.endpoint.serviceName : "";
    return serviceName + '\x1F' + peer.endpoint.description();
}

}  // namespace

std::optional<DiscoveredPeer> discoveredPeer(const std::string& serviceName,
                                             const std::vector<DiscoveredPeer>& peers) {
    const DiscoveredPeer* chosen = nullptr;
    std::string chosenKey;
    for (const DiscoveredPeer& peer : peers) {
        if (peer.machineIDHash != serviceName)
            continue;
        std::string key = tieKey(peer);
        if (!chosen || key < chosenKey) {
            chosen = &peer;
            chosenKey = std::move(key);
        }
    }
    if (!chosen)
        return std::nullopt;
    return *chosen;
}

std::optional<DiscoveredPeer> discoveredPeerForMachineID(const std::string& machineID,
                                                         const std::vector<DiscoveredPeer>& peers) {
    return discoveredPeer(DiscoveryTXT::serviceInstanceName(machineID), peers);
}

bool isReady(std::optional<PeerStatus> status) {
    return status == PeerStatus::inputReady || status == PeerStatus::remote;
}

bool isConnectedOrBetter(std::optional<PeerStatus> status) {
    return status == PeerStatus::connected || isReady(status);
}

bool hasNoSession(std::optional<PeerStatus> published) {
    return !published || *published == PeerStatus::paired;
}

bool isEngaged(std::optional<PeerStatus> published) {
    return !hasNoSession(published);
}

bool isDesignatedDialer(const std::string& selfMachineID, const std::string& peerMachineID) {
    return PeerSession::isDesignatedDialer(selfMachineID, peerMachineID);
}

}  // namespace ferrovel::PeerPresence
