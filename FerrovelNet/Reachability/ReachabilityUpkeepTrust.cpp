/*
 * Keeps refused mesh introductions and turns them, together with paired Macs that do not answer,
 * into the one notice published in trustTrouble_. Recording a refusal also stores the pin the Mac
 * had at that moment, then refreshes. The refresh compares stored pins with current ones, drops
 * refusals that a new pairing has settled, and publishes the most pressing of what is left.
 */
#include <algorithm>

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

void ReachabilityUpkeep::recordIntroductionRefusal(const std::string& peer, const std::string& via,
                                                   TrustTrouble::Cause cause) {
    const auto stored = introductionRefusals_.find(peer);
    // A repeat with the same cause changes nothing, so the pin stored with the first refusal stays
    // the one compared.
    if (stored != introductionRefusals_.end() && stored->second == cause)
        return;
    // The cap stops new Macs only; one already listed can still change its cause when the map is
    // full.
    if (stored == introductionRefusals_.end() && introductionRefusals_.size() >= maxIntroductionRefusals)
        return;
    introductionRefusals_[peer] = cause;
    // Cleared first, so that a Mac no longer paired, or a host that is gone, leaves no pin from an
    // earlier refusal.
    refusedWhilePaired_.erase(peer);
    if (const std::shared_ptr<ReachabilityHost> host = host_.lock()) {
        for (const PinnedPeer& pinned : host->pairedPeers()) {
            if (pinned.machineID == peer)
                refusedWhilePaired_.insert_or_assign(peer, pinned.fingerprint);
        }
    }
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
    // A discovered name serves only an unpaired Mac, and only when it is not empty; otherwise the
    // host names it.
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
    std::map<std::string, TLSFingerprint> pairedPins;
    for (const PinnedPeer& peer : paired)
        pairedPins.insert_or_assign(peer.machineID, peer.fingerprint);

    // A refusal lasts until the Mac is paired by hand. A Mac refused while paired presented another
    // identity than its pin: that is what the user must be told, for as long as the pin stays the same.
    // Unpaired since, its next pairing is one by hand.
    for (auto it = refusedWhilePaired_.begin(); it != refusedWhilePaired_.end();) {
        // Forgetting the pin of an unpaired Mac makes a later pairing count as new even if it
        // brings the same fingerprint.
        if (pairedPins.contains(it->first))
            ++it;
        else
            it = refusedWhilePaired_.erase(it);
    }
    // Pinned A when refused and still A: the refusal stays. Pinned B now, or paired only after the
    // refusal: it goes.
    const auto lasts = [&](const std::string& id) {
        const auto pin = pairedPins.find(id);
        if (pin == pairedPins.end())
            return true;
        const auto refused = refusedWhilePaired_.find(id);
        return refused != refusedWhilePaired_.end() && refused->second == pin->second;
    };
    for (auto it = introductionRefusals_.begin(); it != introductionRefusals_.end();) {
        if (lasts(it->first)) {
            ++it;
        } else {
            // Goes first, because the key it reads lives in the entry that the next line destroys.
            refusedWhilePaired_.erase(it->first);
            it = introductionRefusals_.erase(it);
        }
    }

    std::vector<TrustTrouble::Notice> candidates;
    for (const auto& [id, cause] : introductionRefusals_)
        candidates.push_back(TrustTrouble::Notice{id, introducedPeerName(*host, paired, id), cause});
    // A Mac can be listed twice, as refused and as silent; mostPressing then decides by cause.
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
