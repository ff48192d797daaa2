#pragma once
#include <cstdint>
#include <optional>

namespace ferrovel::platform {

// Which process the keyboard's events go to now, for a tap whose events do not carry their target
// process: the process of the focused top-level window. Any thread.
class EventTargetProcessReading {
public:
    virtual ~EventTargetProcessReading() = default;
    // The process ID of the focused window's owner; none when no window has the focus or its owner
    // does not say.
    virtual std::optional<int32_t> focusedProcessID() = 0;
};

}  // namespace ferrovel::platform
