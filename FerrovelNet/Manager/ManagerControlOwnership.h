#pragma once
// The manager's side of control ownership: the lock that serialises scans across sessions, this Mac's
// suspension and screen state, who holds control, and the owner's control inputs toward one peer.
#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/ControlOwnershipRole.h"

namespace ferrovel {

class ManagerControlOwnership : public virtual ControlOwnershipRole, protected virtual ManagerPart {
public:
    // Feeds the input to that peer's session (an ordinary claim or release); nothing without one.
    void edge(const std::string& peerMachineID, const ControlInput& input);

    std::recursive_mutex& controlRoleLock() override;
    bool localClaimRejection() override;
    bool screenLocked() override;
    uint8_t lastSuspendReason() override;
    bool localDisplayAsleep() override;
    void clearControlSuspendLatch() override;
    bool screenLockSuspendApplies() override;
    void noteLastControlling(const std::string& peerMachineID) override;
    bool isControllerHeldElsewhere(const std::string& machineID, const PeerSession& except) override;
    bool isDriving(const std::string& peerMachineID) override;
};

}  // namespace ferrovel
