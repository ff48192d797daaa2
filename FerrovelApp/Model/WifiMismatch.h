#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingPublishedState.h"

namespace ferrovel {

// The session manager's last reported network of a peer; none without a report (or without a manager).
using PeerNetworkLookup = std::function<std::optional<NetworkLinkContext>(const std::string& machineID)>;
// The name shown for a paired Mac.
using PairedNameLookup = std::function<std::string(const PinnedPeer& peer)>;

// The warning that a paired Mac with a session is on another Wi-Fi network than this Mac: of the paired
// Macs in machine ID order, the first with a session whose reported network and this Mac's are both
// Wi-Fi with known, different names. None when this Mac's network has no label or no Mac qualifies.
std::optional<std::string> wifiMismatchNotice(const NetworkLinkContext& local,
                                              const std::vector<PinnedPeer>& pairedPeers,
                                              const PeerStatusMap& statuses,
                                              const PeerNetworkLookup& peerNetwork,
                                              const PairedNameLookup& name);

}  // namespace ferrovel
