#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// One display a lookup found, with its bounds in global display coordinates.
struct NativeDragDisplayMatch {
    uint32_t display = 0;
    Rect bounds;
    bool operator==(const NativeDragDisplayMatch&) const = default;
};

// The drag code's questions about the displays, asked of the event system: every active display at
// a point or meeting a rectangle, in the order the event system lists them. Stateless; any thread.
class NativeDragDisplay {
public:
    explicit NativeDragDisplay(std::shared_ptr<platform::EventSystem> events) : events_(std::move(events)) {}

    // Every display whose bounds contain the point (left and top edges inside, right and bottom
    // outside); empty on error or when none does.
    std::vector<NativeDragDisplayMatch> displaysContaining(Point point) const;
    // Every display whose bounds share some area with the rectangle; empty on error or when none does.
    std::vector<NativeDragDisplayMatch> displaysIntersecting(const Rect& rect) const;
    // Every active display with bounds; empty on error.
    std::vector<NativeDragDisplayMatch> activeDisplays() const;

private:
    const std::shared_ptr<platform::EventSystem> events_;
};

}  // namespace ferrovel
