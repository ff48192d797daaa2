#pragma once
#include <string>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// What the remote control sink asks of the session manager: carry one encoded local event to the
// peer this Mac drives, and tell a controlling peer that the local user took this Mac back. The
// session manager implements it; the sink holds it weakly, so with none set nothing is routed.
class RemoteInputRouting {
public:
    virtual ~RemoteInputRouting() = default;
    // Hands an event codec encoding to the peer's session; mustDeliver events may not be dropped or
    // coalesced on the way. Nothing happens without a session for the peer.
    virtual void routeOutgoingInput(const std::string& peerMachineID, const Bytes& event,
                                    bool mustDeliver) = 0;
    virtual void localInputReclaim(const std::string& peerMachineID) = 0;
};

}  // namespace ferrovel
