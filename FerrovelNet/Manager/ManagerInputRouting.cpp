#include "FerrovelNet/Manager/ManagerInputRouting.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerInputRouting::routeOutgoingInput(const std::string& peerMachineID, const Bytes& event,
                                             bool mustDeliver) {
    // The strong reference keeps the session alive for the call even if it is retired meanwhile.
    if (auto session = core().sessions.session(peerMachineID))
        session->sendOutgoingInput(event, mustDeliver);
}

}  // namespace ferrovel
