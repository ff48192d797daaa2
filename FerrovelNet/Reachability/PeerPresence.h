#pragma once
#include <optional>
#include <string>
#include <vector>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {

// The few facts by which every paired Mac is judged: whether discovery sees it, how far its session has
// come, and which side of the pair dials. Pure functions, fixed here once so that every caller asks the
// same questions the same way.
namespace PeerPresence {

// The discovery entry advertising under the service instance name. Of several (one Mac seen on two
// interfaces), the one whose key - the endpoint's service name (empty unless a service endpoint),
// U+001F, the endpoint's description - sorts first, the earliest of equal keys; so the choice does not
// depend on the list's order.
std::optional<DiscoveredPeer> discoveredPeer(const std::string& serviceName,
                                             const std::vector<DiscoveredPeer>& peers);
// The same for the service instance name of a machine ID.
std::optional<DiscoveredPeer> discoveredPeerForMachineID(const std::string& machineID,
                                                         const std::vector<DiscoveredPeer>& peers);

// inputReady or remote.
bool isReady(std::optional<PeerStatus> status);
// connected, inputReady or remote.
bool isConnectedOrBetter(std::optional<PeerStatus> status);
// Of a published status: none, or paired.
bool hasNoSession(std::optional<PeerStatus> published);
// Of a published status: present and not paired.
bool isEngaged(std::optional<PeerStatus> published);
// Whether this Mac dials the peer: its ID sorts strictly first; equal IDs make neither side dial.
bool isDesignatedDialer(const std::string& selfMachineID, const std::string& peerMachineID);

}  // namespace PeerPresence

}  // namespace ferrovel
