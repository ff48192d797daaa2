#pragma once
#include <map>
#include <string>
#include <vector>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerStatus.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

// What the reachability upkeep asks of the central app model that owns it: the values the model
// publishes, read on the main queue, and a notice before the upkeep writes one of its own published values.
class ReachabilityHost {
public:
    virtual ~ReachabilityHost() = default;

    // The paired Macs, in the model's order.
    virtual std::vector<PinnedPeer> pairedPeers() const = 0;
    // What discovery sees now.
    virtual std::vector<DiscoveredPeer> discoveredPeers() const = 0;
    // The coalesced status the model has published for each Mac.
    virtual std::map<std::string, PeerStatus> peerStatuses() const = 0;
    // Called before any published value of the upkeep changes, so that the model can tell its observers.
    virtual void reachabilityWillChange() = 0;
};

}  // namespace ferrovel
