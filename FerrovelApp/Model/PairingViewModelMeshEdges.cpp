// The live mesh as the rest of the application sees it: which paired Macs take part in the shared
// screen plane. The session manager hears it first, so that its layout memory follows the live Macs.
#include <set>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

void PairingViewModel::reconcileMeshEdges() {
    if (sessionManager_ && reachability_) {
        std::set<std::string> live;
        for (const PinnedPeer& peer : reachability_->liveMeshPeers())
            live.insert(peer.machineID);
        sessionManager_->updateMeshLiveMachines(live);
    }
    if (published_.inputSharingPaused)
        return;
    // The edge-crossing driver is rebuilt from the live and the geometry-only Macs here, and the
    // peers that take no control are applied, once the driver is part of the model.
}

}  // namespace ferrovel
