#pragma once
#include <cstdint>

#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {

// What a local drag does, as drag detection reports it.
enum class DragActivityEvent : uint8_t { dragging, ended };

// One report of drag activity: a real drag under way (`dragging`, with every dragged sample) or over
// (`ended`, once), numbered by the drag's generation, at the pointer's global location (top-left
// origin).
struct DragActivityReport {
    DragActivityEvent kind = DragActivityEvent::dragging;
    uint64_t generation = 0;
    platform::InputEventLocation location;
    bool operator==(const DragActivityReport&) const = default;

    static DragActivityReport dragging(uint64_t generation, platform::InputEventLocation location) {
        return {DragActivityEvent::dragging, generation, location};
    }
    static DragActivityReport ended(uint64_t generation, platform::InputEventLocation location) {
        return {DragActivityEvent::ended, generation, location};
    }
};

}  // namespace ferrovel
