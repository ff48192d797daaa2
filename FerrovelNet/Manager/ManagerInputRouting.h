#pragma once
// The manager's side of forwarded input: each captured event the application sends toward the Mac it
// drives goes to that peer's session, which chooses the road. Called on the input thread for every
// event, so it takes the registry lock for the lookup alone and never the life-cycle lock.
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelNet/Manager/ManagerPart.h"

namespace ferrovel {

class ManagerInputRouting : protected virtual ManagerPart {
public:
    // Hands the encoded event to the peer's session (mustDeliver: never dropped or coalesced on the
    // way); without a session for the machine ID it is dropped without a report.
    void routeOutgoingInput(const std::string& peerMachineID, const Bytes& event, bool mustDeliver);
};

}  // namespace ferrovel
