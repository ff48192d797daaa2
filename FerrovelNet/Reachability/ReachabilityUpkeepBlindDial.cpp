#include <cstdint>

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

// Seconds as the traces print them: whole, toward zero.
int64_t wholeSeconds(double seconds) {
    return static_cast<int64_t>(seconds);
}

}  // namespace

void ReachabilityUpkeep::blindDialUndiscoveredPeers(double now) {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return;
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    // Our own sleep is announced: a dial now would only be torn down by the sleep.
    if (manager && manager->localSleepAnnouncementAgeSeconds())
        return;

    const std::vector<DiscoveredPeer> discovered = host->discoveredPeers();
    const std::map<std::string, PeerStatus> statuses = host->peerStatuses();
    for (const PinnedPeer& peer : host->pairedPeers()) {
        const std::string& id = peer.machineID;
        if (PeerPresence::discoveredPeerForMachineID(id, discovered))
            continue;
        const auto statusEntry = statuses.find(id);
        const std::optional<PeerStatus> published =
            statusEntry == statuses.end() ? std::nullopt : std::optional(statusEntry->second);
        const auto dialEntry = undiscoveredDial_.find(id);
        UndiscoveredPeerDial::State state =
            dialEntry == undiscoveredDial_.end() ? UndiscoveredPeerDial::State{} : dialEntry->second;

        if (PeerPresence::isReady(published)) {
            undiscoveredDial_.erase(id);
            undiscoveredSince_.erase(id);
            continue;
        }
        if (UndiscoveredPeerDial::shouldAbandon(now, state.inFlightSince)) {
            if (manager)
                manager->disconnect(id);
            state.inFlightSince.reset();
            state.failedCampaigns += 1;
            undiscoveredDial_[id] = state;
            DebugTrace::log("connect", [&] {
                return fmt::format("blind-dial gave up peer={} after {}s ({} of {})", id,
                                   wholeSeconds(UndiscoveredPeerDial::campaignBound), state.failedCampaigns,
                                   UndiscoveredPeerDial::maxCampaigns);
            });
            continue;
        }
        const double absentSince = undiscoveredSince_.try_emplace(id, now).first->second;
        if (!PeerPresence::hasNoSession(published))
            continue;
        const std::optional<LastKnownPeerEndpoint> record = config_.lastKnownEndpoints->endpoint(id);
        if (!record)
            continue;
        const std::optional<platform::NetworkEndpoint> target =
            LastKnownPeerEndpointStore::networkEndpoint(*record);
        if (!target)
            continue;
        if (manager && manager->peerHasRecentlyDialedUs(id))
            continue;
        // The side that would not normally dial waits longer, so that the designated side goes first.
        if (!PeerPresence::isDesignatedDialer(config_.machineID, id) && now - absentSince < 55)
            continue;
        if (UndiscoveredPeerDial::decision(now, absentSince, record->recordedAt.secondsSinceReferenceDate,
                                           state) != UndiscoveredPeerDial::Decision::dial)
            continue;

        state.inFlightSince = now;
        state.lastAttemptAt = now;
        undiscoveredDial_[id] = state;
        DebugTrace::log("connect", [&] {
            return fmt::format(
                "blind-dial peer={} at {}:{} — discovery has not seen it for {}s (attempt {} of {})", id,
                record->host, record->port, wholeSeconds(now - absentSince), state.failedCampaigns + 1,
                UndiscoveredPeerDial::maxCampaigns);
        });
        if (manager)
            manager->connect(id, *target, std::nullopt);
    }
}

}  // namespace ferrovel
