#pragma once
#include <string>
#include <vector>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

class LastAdvertisedPeerNameStore;

// The one name every view and message gives a Mac: the first of these that is not blank, trimmed of
// white space and line breaks: the name discovery sees it advertise (matched by its service instance
// name), the name it last advertised (skipped without a store), the name of the first paired record
// with exactly this machine ID; else its stable fallback label. Any Mac, paired or not, may be named
// by what it advertises.
std::string peerDisplayName(const std::string& machineID, const std::vector<DiscoveredPeer>& discoveredPeers,
                            const LastAdvertisedPeerNameStore* lastAdvertisedNames,
                            const std::vector<PinnedPeer>& pairedPeers);

}  // namespace ferrovel
