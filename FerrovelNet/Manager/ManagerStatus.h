#pragma once
// What the manager shows of each peer: the status the user sees (the stored one, lowered to connected
// while the peer says its own link is not ready), the peer's reported states and the link health.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
// Notes the peer's link up or down (a fresh record is stored even when nothing changed) and, when the
// record changed, hands a copy to onLinkHealthChange after the box is released; true when it changed.
bool noteLinkHealth(ManagerCore& core, const std::string& peerMachineID, bool established,
                    const std::string& reason);
// One more dial started for the peer, told to onLinkHealthChange.
void noteRedial(ManagerCore& core, const std::string& peerMachineID);

// What a consumer of status and link health reads about one peer.
struct PeerLinkSummary {
    std::string machineID;
    std::optional<PeerStatus> status;        // as the user sees it
    std::optional<PeerStatus> storedStatus;  // as reported
    std::optional<LinkReadiness> readiness;
    PeerDisplayState displayState = PeerDisplayState::unknown;
    PeerInputSharingState inputSharing = PeerInputSharingState::unknown;
    std::optional<NetworkLinkContext> networkContext;
    LinkHealth linkHealth;
    bool operator==(const PeerLinkSummary&) const = default;
};

// Every known peer's summary, with the one clock reading they were taken at. Each table is read by
// itself; nothing is promised across them.
struct PeerLinkSummaries {
    uint64_t clockNanos = 0;
    std::vector<PeerLinkSummary> peers;
};

class ManagerStatus : protected virtual ManagerPart {
public:
    std::optional<PeerStatus> status(const std::string& peerMachineID);
    std::optional<PeerStatus> localStatus(const std::string& peerMachineID);
    PeerDisplayState displayState(const std::string& peerMachineID);
    std::optional<NetworkLinkContext> networkContext(const std::string& peerMachineID);
    std::unordered_map<std::string, LinkHealth> linkHealthSnapshot();
    // One reading of the clock the link health is kept on.
    uint64_t linkHealthClockNanos();
    PeerLinkSummaries peerLinkSummaries();
    // Stores this Mac's link context; on a change, each established peer that takes it is told once.
    void setLocalNetworkContext(const NetworkLinkContext& context);
};

}  // namespace ferrovel
