#pragma once
// The manager's side of the motion path and the heartbeat: what this Mac tells its peers, the peers'
// heartbeat states, and the motion telemetry the performance view reads.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Motion/MotionGates.h"
#include "FerrovelNet/Session/Roles/MotionRole.h"

namespace ferrovel {

class ManagerMotion : public virtual MotionRole, protected virtual ManagerPart {
public:
    // The first connected session in a control relationship, else the first connected one, else idle.
    MotionTelemetrySnapshot motionTelemetry();
    // That peer's session's snapshot, or idle without one.
    MotionTelemetrySnapshot motionTelemetry(const std::string& peerMachineID);

    bool inputSharingPaused() override;
    NetworkLinkContext localNetworkContext() override;
    void setPeerReadiness(LinkReadiness readiness, const std::string& peerMachineID) override;
    bool storePeerDisplayState(PeerDisplayState state, const std::string& peerMachineID) override;
    void peerDisplayStateChanged(const std::string& peerMachineID, PeerDisplayState state) override;
    bool storePeerInputSharing(PeerInputSharingState state, const std::string& peerMachineID) override;
    void peerInputSharingChanged(const std::string& peerMachineID) override;
    bool storePeerNetworkContext(const NetworkLinkContext& context,
                                 const std::string& peerMachineID) override;
    void peerNetworkContextChanged(const std::string& peerMachineID,
                                   const NetworkLinkContext& context) override;
};

}  // namespace ferrovel
