#pragma once
#include <cstdint>

namespace ferrovel {

// When the start of a ghost drag is reported to the drag owner: as soon as the ghost is activated, or
// only once the native drag has really begun from the ghost's press.
enum class DragNativeLaunchAcknowledgementPolicy : uint8_t { activation, nativeLaunch };

// The owner chooses the policy before preparing a ghost; the ghost sets the flags as it goes.
struct DragNativeLaunchAcknowledgement {
    DragNativeLaunchAcknowledgementPolicy policy = DragNativeLaunchAcknowledgementPolicy::activation;
    bool isActivated = false;  // the ghost was activated
    bool consumed = false;     // the start was reported (at most once)
    bool retired = false;      // the ghost is over; nothing more is reported
    bool operator==(const DragNativeLaunchAcknowledgement&) const = default;
};

}  // namespace ferrovel
