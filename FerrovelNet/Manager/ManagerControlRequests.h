#pragma once
// The owner's requests about who controls which Mac and the power state of the mesh: claiming and
// releasing a peer (for edge crossings and for drags), the return glow, the jump switcher, the
// pointer-lock notice, taking this Mac back by local input, releasing every held key and button, and
// asking peers to wake their display, lock or sleep. Every send is fire-and-forget; a request that
// names a peer without a session does nothing and answers false where it answers at all.
#include <cstdint>
#include <string>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelNet/EdgeCrossing/ControlFeedOrigin.h"
#include "FerrovelNet/Manager/ManagerPart.h"

namespace ferrovel {

class ManagerCore;

// A session for the peer exists, is established and advertises every bit of `flags` (its control
// channel is not required). The one body behind every "does this peer speak it" check of the manager.
bool peerHasCapability(ManagerCore& core, uint64_t flags, const std::string& peerMachineID);

class ManagerControlRequests : protected virtual ManagerPart {
public:
    // True when this Mac drives the peer afterwards (at once, feeding nothing, when it already does);
    // false without a session. Any other peer this Mac drives is released first.
    bool claimControl(const std::string& peerMachineID, Point entry, const ControlFeedOrigin& origin);
    void releaseControl(const std::string& peerMachineID, const ControlFeedOrigin& origin);
    // A native drag handoff takes the pointer across, gives it back without ending the drag's
    // transfers, or brings it home as a lost control.
    bool claimDragControl(const std::string& peerMachineID, Point entry);
    void releaseDragControlKeepingBulkTransfers(const std::string& peerMachineID);
    void returnDragPointerHomeKeepingBulkTransfers(const std::string& peerMachineID);

    // To a peer that advertises the return glow, whatever the session's phase.
    void sendReturnGlow(const std::string& peerMachineID, bool active, uint8_t edge, int32_t seamX,
                        int32_t seamY);
    // True when the peer advertises both jump-switcher flags and the toggle was sent.
    bool sendJumpSwitcherToggle(const std::string& peerMachineID, const std::string& hotkeyDisplay);
    // Only to the peer that controls this Mac, when it advertises the selection flag.
    bool sendJumpSwitcherSelection(const std::string& peerMachineID, const std::string& targetMachineID);
    void sendPointerLockState(const std::string& peerMachineID, bool locked);
    bool peerShowsPointerLock(const std::string& peerMachineID);
    // The session is established and the peer advertises the flag.
    bool peerHasCapability(uint64_t flag, const std::string& peerMachineID);
    void sendWakeDisplay(const std::string& peerMachineID);

    // Local input took this Mac back from whoever drives it through that peer's session.
    void localInputReclaim(const std::string& peerMachineID);
    // Every registered session releases what its peer holds down here and drops a controller of
    // this Mac; this Mac's own driving of peers is untouched.
    void panicReleaseAll();
    // Releases what the peer holds here, ends its control of this Mac and tells it.
    void panicReleaseForPeer(const std::string& peerMachineID);

    // To every established session whose peer advertises wakeOnLAN, lockScreenSync or sleepSync.
    void broadcastWakeDisplay();
    void broadcastLockScreen();
    void broadcastSleepNow();
    // Blocks until every registered session's control channel has handed what was sent so far to
    // the network, at most `limitNanos`; true when all had. For the last words before the machine
    // sleeps. Never on a channel's own queue.
    bool awaitControlSendsFinished(uint64_t limitNanos);
};

}  // namespace ferrovel
