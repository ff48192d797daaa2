#pragma once
// What a session asks of its manager for the motion path, input and the tick: what the heartbeat
// tells the peer about this Mac, and the peer's heartbeat states and network context it stores.
#include <string>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {

class MotionRole {
public:
    virtual ~MotionRole() = default;

    // What the heartbeat tells the peer about this Mac, and the network it is on.
    virtual bool inputSharingPaused() = 0;
    virtual NetworkLinkContext localNetworkContext() = 0;

    // The heartbeat's three states. The two stores answer whether the stored value changed; the
    // change notices invoke the manager's callbacks when set.
    virtual void setPeerReadiness(LinkReadiness readiness, const std::string& peerMachineID) = 0;
    virtual bool storePeerDisplayState(PeerDisplayState state, const std::string& peerMachineID) = 0;
    virtual void peerDisplayStateChanged(const std::string& peerMachineID, PeerDisplayState state) = 0;
    virtual bool storePeerInputSharing(PeerInputSharingState state, const std::string& peerMachineID) = 0;
    virtual void peerInputSharingChanged(const std::string& peerMachineID) = 0;
    // Replaces the peer's network context; false (nothing stored) when it equals the stored one.
    virtual bool storePeerNetworkContext(const NetworkLinkContext& context,
                                         const std::string& peerMachineID) = 0;
    virtual void peerNetworkContextChanged(const std::string& peerMachineID,
                                           const NetworkLinkContext& context) = 0;
};

}  // namespace ferrovel
