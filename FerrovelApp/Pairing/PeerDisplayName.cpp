/*
 * Gathers what a name lookup needs and leaves the choice to MacNames::macName. The paired list is
 * searched for the pin, the store is wrapped as a lookup by machine ID, and both go on with the
 * discovered peers.
 */
#include "FerrovelApp/Pairing/PeerDisplayName.h"

#include <algorithm>

#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"

namespace ferrovel {

std::string peerDisplayName(const std::string& machineID, const std::vector<DiscoveredPeer>& discoveredPeers,
                            const LastAdvertisedPeerNameStore* lastAdvertisedNames,
                            const std::vector<PinnedPeer>& pairedPeers) {
    const auto paired = std::find_if(pairedPeers.begin(), pairedPeers.end(),
                                     [&](const PinnedPeer& pin) { return pin.machineID == machineID; });
    MacNames::LastAdvertisedNameLookup lastAdvertised;
    // The null test is made once here, so the lambda can use the pointer unchecked. It holds the
    // bare pointer and does not keep the store alive.
    if (lastAdvertisedNames)
        lastAdvertised = [lastAdvertisedNames](const std::string& id) {
            return lastAdvertisedNames->name(id);
        };
    // An unpaired Mac has no pinned name: the rule then falls from the advertised names to the label.
    return MacNames::macName(machineID, paired == pairedPeers.end() ? std::string() : paired->deviceName,
                             discoveredPeers, lastAdvertised);
}

}  // namespace ferrovel
