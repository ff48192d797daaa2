/*
 * Checks for the strongest level first and returns at the first match, so one Mac being driven
 * outweighs others that are merely ready.
 */
#include "FerrovelApp/Model/SharingState.h"

namespace ferrovel {

namespace {
std::optional<PeerStatus> statusOf(const PeerStatusMap& statuses, const std::string& machineID) {
    const auto found = statuses.find(machineID);
    if (found == statuses.end())
        return std::nullopt;
    return found->second;
}
}  // namespace

SharingLevel sharingLevel(const std::vector<PinnedPeer>& pairedPeers, const PeerStatusMap& statuses,
                          const std::optional<std::string>& activePeer, bool beingDriven) {
    // An empty activePeer equals no machine ID, so a peer that is remote without being the active
    // one falls through and counts as ready below.
    for (const PinnedPeer& peer : pairedPeers)
        if (statusOf(statuses, peer.machineID) == PeerStatus::remote && activePeer == peer.machineID)
            return SharingLevel::sharing;
    if (beingDriven)
        return SharingLevel::sharing;
    for (const PinnedPeer& peer : pairedPeers) {
        const std::optional<PeerStatus> status = statusOf(statuses, peer.machineID);
        if (status == PeerStatus::inputReady || status == PeerStatus::remote)
            return SharingLevel::ready;
    }
    return SharingLevel::idle;
}

}  // namespace ferrovel
