#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingPublishedState.h"

namespace ferrovel {

// How far keyboard and mouse sharing has got, as the status item and the panel show it.
enum class SharingLevel : uint8_t {
    idle = 0,     // no paired Mac is ready
    ready = 1,    // a paired Mac is connected and ready, nothing is shared
    sharing = 2,  // this Mac drives a paired Mac, or is driven
};

// Driving a paired Mac (it is `remote` and the sink's active peer) or being driven shares; a paired Mac
// that is `inputReady` or `remote` is ready. Without a sink there is no active peer.
SharingLevel sharingLevel(const std::vector<PinnedPeer>& pairedPeers, const PeerStatusMap& statuses,
                          const std::optional<std::string>& activePeer, bool beingDriven);

}  // namespace ferrovel
