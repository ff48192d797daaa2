#pragma once
// Who drives whom on one link: control ownership, the controller this Mac obeys, the hold across a
// blip, and what the controlling peer holds down here. The session's lock guards it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"
#include "FerrovelNet/EdgeCrossing/PanicReleaseTracker.h"
#include "FerrovelNet/Motion/MotionGates.h"

namespace ferrovel {

class UnpinnedPairingAttempt;

struct ControlState {
    // Control ownership: whether this Mac drives the peer, and whether the peer drives this Mac
    // (only this session's own peer ID is ever stored in controlledBy).
    ControlOwnership controlOwnership;
    std::optional<std::string> controlledBy;
    // When local input last took this Mac back from the peer.
    uint64_t lastReclaimNanos = 0;
    // End of the controller role kept across a control-channel blip while driving the peer.
    std::optional<uint64_t> controlHoldDeadlineNanos;
    // Control came home from a driven peer that fell silent: when it was last heard on control. Until
    // it is heard again the link is judged by the driving window, as if control had stayed there.
    std::optional<uint64_t> silentDriveeLastHeardNanos;
    // What the controlling peer holds down on this Mac, and the button order of its input.
    PanicReleaseTracker tracker;
    DragOrderGuard dragGuard;

    enum class RejectReason : uint8_t { suspended, screenLocked, debounce, tieBreakWon };
    static constexpr uint64_t claimDebounceNanos = 150'000'000;
    static constexpr uint64_t controllerHoldNanos = 1'500'000'000;

    // A peer's claim of this Mac: a rejection, or acceptance (yielding this Mac's own driving of the
    // peer when both claimed at once and the peer's machine ID sorts first).
    struct ClaimDecision {
        std::optional<RejectReason> rejection;
        bool yieldsDriving = false;
    };

    // Whether a control-channel loss keeps the controller role for a while.
    enum class HoldDecision : uint8_t { started, alreadyPending, none };

    // What a link reset hands to its caller to finish outside the lock.
    struct LinkResetResult {
        std::string peerID;
        std::shared_ptr<UnpinnedPairingAttempt> unpinnedPairingAttempt;
    };

    // The raw value: the case name.
    static const char* rejectReasonName(RejectReason reason);
    // Clears controlledBy and the button order when controlledBy names the machine; true when it did.
    bool clearControllerIf(const std::string& machineID);
    HoldDecision decideControllerHold(bool pinned, bool ownSleepAnnounced, uint64_t nowNanos);
    // Whether a pointer-lock notice of an advertising peer reaches the sink: "locked" only from the Mac
    // that controls this one, "unlocked" from any.
    static bool pointerLockNoticeApplies(bool locked, const std::optional<std::string>& controlledBy,
                                         const std::string& peer);
};

}  // namespace ferrovel
