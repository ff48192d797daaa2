#include "FerrovelNet/Manager/ManagerStatus.h"

#include <set>

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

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

bool noteLinkHealth(ManagerCore& core, const std::string& peerMachineID, bool established,
                    const std::string& reason) {
    uint64_t nowNanos = core.now();
    auto changed = core.tables.linkHealth.with([&](auto& health) -> std::optional<LinkHealth> {
        auto& record = health[peerMachineID];
        if (!record.note(established, nowNanos, reason))
            return std::nullopt;
        return record;
    });
    if (!changed)
        return false;
    core.notify(core.callbacks.onLinkHealthChange, peerMachineID, *changed);
    return true;
}

void noteRedial(ManagerCore& core, const std::string& peerMachineID) {
    auto record = core.tables.linkHealth.with([&](auto& health) {
        auto& entry = health[peerMachineID];
        ++entry.redials;
        return entry;
    });
    core.notify(core.callbacks.onLinkHealthChange, peerMachineID, record);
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

PeerLinkSummaries ManagerStatus::peerLinkSummaries() {
    auto& c = core();
    PeerLinkSummaries summaries;
    summaries.clockNanos = c.now();
    auto statuses = c.tables.statuses.get();
    auto health = c.tables.linkHealth.get();
    auto readiness = c.tables.readiness.get();
    auto display = c.tables.displayState.get();
    auto sharing = c.tables.inputSharing.get();
    auto contexts = c.tables.networkContext.get();
    std::set<std::string> known;
    for (const auto& [peer, status] : statuses)
        known.insert(peer);
    for (const auto& [peer, record] : health)
        known.insert(peer);
    auto find = [](const auto& map, const std::string& key) {
        auto found = map.find(key);
        return found == map.end() ? std::nullopt : std::optional(found->second);
    };
    for (const auto& peer : known) {
        PeerLinkSummary summary;
        summary.machineID = peer;
        summary.storedStatus = find(statuses, peer);
        summary.readiness = find(readiness, peer);
        summary.status = effectiveStatus(summary.storedStatus, summary.readiness);
        summary.displayState = find(display, peer).value_or(PeerDisplayState::unknown);
        summary.inputSharing = find(sharing, peer).value_or(PeerInputSharingState::unknown);
        summary.networkContext = find(contexts, peer);
        summary.linkHealth = find(health, peer).value_or(LinkHealth{});
        summaries.peers.push_back(std::move(summary));
    }
    return summaries;
}

void ManagerStatus::setLocalNetworkContext(const NetworkLinkContext& context) {
    auto& c = core();
    bool changed = c.localNetworkContext.with([&](NetworkLinkContext& stored) {
        if (stored == context)
            return false;
        stored = context;
        return true;
    });
    if (!changed)
        return;
    for (const auto& session : c.sessions.sessions())
        session->sendNetworkContextIfChanged(context);
}

}  // namespace ferrovel
