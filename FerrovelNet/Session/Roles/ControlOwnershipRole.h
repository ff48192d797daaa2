#pragma once
// What a session asks of its manager when control of a Mac changes hands: the lock that serialises
// the scans across sessions, this Mac's suspension and screen state, and who holds control elsewhere.
#include <cstdint>
#include <mutex>
#include <string>

namespace ferrovel {

class PeerSession;

class ControlOwnershipRole {
public:
    virtual ~ControlOwnershipRole() = default;

    // One lock per manager that serialises the scans across its sessions; taken inside the life-cycle
    // lock and before any session lock.
    virtual std::recursive_mutex& controlRoleLock() = 0;
    // True when this Mac refuses to be controlled now (suspend latch set, not only by the screen lock).
    virtual bool localClaimRejection() = 0;
    virtual bool screenLocked() = 0;
    // The reason byte of the last suspension (1 screen lock, 2 display sleep; 0 when none).
    virtual uint8_t lastSuspendReason() = 0;
    virtual bool localDisplayAsleep() = 0;
    virtual void clearControlSuspendLatch() = 0;
    // The last suspension came from the screen lock and the screen is still locked.
    virtual bool screenLockSuspendApplies() = 0;
    // Records the manager's continuousNow as the last time this Mac drove the peer or stopped driving
    // it; the lock and sleep request checks compare against it on the same clock.
    virtual void noteLastControlling(const std::string& peerMachineID) = 0;
    // A registered session other than `except` is keyed by, or controlled by, the machine ID.
    virtual bool isControllerHeldElsewhere(const std::string& machineID, const PeerSession& except) = 0;
    // Whether this Mac drives the peer right now.
    virtual bool isDriving(const std::string& peerMachineID) = 0;
};

}  // namespace ferrovel
