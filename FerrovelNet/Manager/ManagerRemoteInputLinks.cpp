// The session manager as the remote control sink reaches it, weakly: the input this Mac forwards to
// the Mac it drives, and the local user taking this Mac back from the Mac driving it.
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

void PeerSessionManager::routeOutgoingInput(const std::string& peerMachineID, const Bytes& event,
                                            bool mustDeliver) {
    ManagerInputRouting::routeOutgoingInput(peerMachineID, event, mustDeliver);
}

void PeerSessionManager::localInputReclaim(const std::string& peerMachineID) {
    ManagerControlRequests::localInputReclaim(peerMachineID);
}

}  // namespace ferrovel
