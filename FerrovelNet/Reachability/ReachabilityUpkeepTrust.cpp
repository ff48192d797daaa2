#include <algorithm>

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

void ReachabilityUpkeep::recordIntroductionRefusal(const std::string& peer, const std::string& via,
                                                   TrustTrouble::Cause cause) {
    const auto stored = introductionRefusals_.find(peer);
    if (stored != introductionRefusals_.end() && stored->second == cause)
        return;
    if (stored == introductionRefusals_.end() && introductionRefusals_.size() >= maxIntroductionRefusals)
        return;
    introductionRefusals_[peer] = cause;
    DebugTrace::log("pair", [&] {
        return fmt::format(
            "mesh introduction refused peer={} via={} cause={} — surfacing it to the user; only a manual "
            "pairing can clear it",
            peer, via, TrustTrouble::causeName(cause));
    });
    refreshTrustTrouble();
}

std::string ReachabilityUpkeep::introducedPeerName(ReachabilityHost& host,
                                                   const std::vector<PinnedPeer>& paired,
                                                   const std::string& machineID) const {
    const bool isPaired = std::any_of(paired.begin(), paired.end(),
                                      [&](const PinnedPeer& peer) { return peer.machineID == machineID; });
    if (!isPaired) {
        const std::optional<DiscoveredPeer> found =
            PeerPresence::discoveredPeerForMachineID(machineID, host.discoveredPeers());
        if (found && !found->name.empty())
            return found->name;
    }
    return host.macName(machineID);
}

void ReachabilityUpkeep::refreshTrustTrouble() {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return;
    const std::vector<PinnedPeer> paired = host->pairedPeers();
    std::set<std::string> pairedIDs;
    for (const PinnedPeer& peer : paired)
        pairedIDs.insert(peer.machineID);

    // A refusal lasts until the Mac is paired by hand.
    const auto isRefusalForUnpairedMac = [&](const std::string& id) { return !pairedIDs.contains(id); };
    std::erase_if(introductionRefusals_,
                  [&](const auto& entry) { return !isRefusalForUnpairedMac(entry.first); });

    std::vector<TrustTrouble::Notice> candidates;
    for (const auto& [id, cause] : introductionRefusals_)
        candidates.push_back(TrustTrouble::Notice{id, introducedPeerName(*host, paired, id), cause});
    if (const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock()) {
        for (const PinnedPeer& peer : paired) {
            if (manager->troubleOutcome(peer.machineID) ==
                OneWayPinDetector::Outcome::peerDoesNotHaveUsPaired)
                candidates.push_back(TrustTrouble::Notice{peer.machineID,
                                                          host->macName(peer.machineID, peer.deviceName),
                                                          TrustTrouble::Cause::peerNotAnswering});
        }
    }
    publish(trustTrouble_, TrustTrouble::mostPressing(candidates));
}

}  // namespace ferrovel
