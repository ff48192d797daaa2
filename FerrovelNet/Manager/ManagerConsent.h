#pragma once
// This Mac's switches over remote control: suspending and resuming it for every peer, the screen
// lock, whether a peer's request to lock the screen or to sleep is obeyed, and the pause of local
// input sharing.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/PowerPresenceRole.h"

namespace ferrovel {

class ManagerConsent : public virtual PowerPresenceRole, protected virtual ManagerPart {
public:
    // Within this time of driving the requester, or of the last obeyed request, a request is refused.
    static constexpr uint64_t recentlyDroveNanos = 5'000'000'000ull;
    static constexpr uint64_t duplicateLockNanos = 1'000'000'000ull;
    static constexpr uint64_t duplicateSleepNanos = 5'000'000'000ull;

    // Latches the suspend with its reason (1: the screen locked, 2: the display slept; other codes
    // are the application's) and ends control of and by every peer. A second call only replaces the
    // reason.
    void suspendAll(uint8_t reason);
    // Clears the latch, the reason and this Mac's sleep announcement, lets every session resume, then
    // re-proves each established session's motion path; no session is torn down.
    void resumeAll();

    void setScreenLocked(bool locked);
    bool isScreenLocked();
    void setLockSyncConsent(bool consent);
    void setSleepSyncConsent(bool consent);
    bool lockSyncConsent();
    bool sleepSyncConsent();
    // Seconds since this Mac last obeyed such a request, 0 for a stamp later than now; none before the
    // first.
    std::optional<double> secondsSincePeerRequestedLock();
    std::optional<double> secondsSincePeerRequestedSleep();

    // Each session's heartbeat tells its peer whether this Mac's input sharing is paused.
    void setLocalInputSharingPaused(bool paused);
    // The peers whose last heartbeat reported their input sharing paused.
    std::set<std::string> pausedPeerMachineIDs();

    // `controlling`: whether this Mac drives the requester now.
    bool shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) override;
    bool shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) override;

private:
    // This Mac drove the peer less than 5 s before now, or the stamp lies ahead of now.
    bool droveRecently(const std::string& peerMachineID, uint64_t nowNanos);
};

}  // namespace ferrovel
