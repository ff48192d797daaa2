#include "FerrovelNet/Manager/ManagerStatus.h"

#include "FerrovelNet/Manager/ManagerCore.h"

namespace ferrovel {

namespace {

template <typename Map>
std::optional<typename Map::mapped_type> lookup(LockedBox<Map>& box, const std::string& key) {
    return box.with([&](Map& map) -> std::optional<typename Map::mapped_type> {
        auto found = map.find(key);
        if (found == map.end())
            return std::nullopt;
        return found->second;
    });
}

}  // namespace

std::optional<PeerStatus> effectiveStatus(std::optional<PeerStatus> stored,
                                          std::optional<LinkReadiness> readiness) {
    if (stored && isEstablished(*stored) && readiness == LinkReadiness::notReady)
        return PeerStatus::connected;
    return stored;
}

std::optional<PeerStatus> effectiveStatus(ManagerCore& core, const std::string& peerMachineID) {
    auto stored = lookup(core.tables.statuses, peerMachineID);
    return effectiveStatus(stored, lookup(core.tables.readiness, peerMachineID));
}

const char* linkReadinessName(LinkReadiness readiness) {
    switch (readiness) {
        case LinkReadiness::notReady:
            return "notReady";
        case LinkReadiness::ready:
            return "ready";
        case LinkReadiness::unknown:
            break;
    }
    return "unknown";
}

std::optional<PeerStatus> ManagerStatus::status(const std::string& peerMachineID) {
    return effectiveStatus(core(), peerMachineID);
}

std::optional<PeerStatus> ManagerStatus::localStatus(const std::string& peerMachineID) {
    return lookup(core().tables.statuses, peerMachineID);
}

PeerDisplayState ManagerStatus::displayState(const std::string& peerMachineID) {
    return lookup(core().tables.displayState, peerMachineID).value_or(PeerDisplayState::unknown);
}

std::optional<NetworkLinkContext> ManagerStatus::networkContext(const std::string& peerMachineID) {
    return lookup(core().tables.networkContext, peerMachineID);
}

std::unordered_map<std::string, LinkHealth> ManagerStatus::linkHealthSnapshot() {
    return core().tables.linkHealth.get();
}

uint64_t ManagerStatus::linkHealthClockNanos() {
    return core().now();
}

}  // namespace ferrovel
