#pragma once
// What the manager shows of each peer: the status the user sees (the stored one, lowered to connected
// while the peer says its own link is not ready), the peer's reported states and the link health.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Status/LinkHealth.h"
#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {

class ManagerCore;

// The stored status, shown as connected while it is established and the readiness is notReady.
std::optional<PeerStatus> effectiveStatus(std::optional<PeerStatus> stored,
                                          std::optional<LinkReadiness> readiness);
std::optional<PeerStatus> effectiveStatus(ManagerCore& core, const std::string& peerMachineID);
// "unknown", "notReady" or "ready".
const char* linkReadinessName(LinkReadiness readiness);

class ManagerStatus : protected virtual ManagerPart {
public:
    std::optional<PeerStatus> status(const std::string& peerMachineID);
    std::optional<PeerStatus> localStatus(const std::string& peerMachineID);
    PeerDisplayState displayState(const std::string& peerMachineID);
    std::optional<NetworkLinkContext> networkContext(const std::string& peerMachineID);
    std::unordered_map<std::string, LinkHealth> linkHealthSnapshot();
    // One reading of the clock the link health is kept on.
    uint64_t linkHealthClockNanos();
};

}  // namespace ferrovel
