#include "FerrovelApp/SeamCaptureRuntime/NativeDragDisplay.h"

namespace ferrovel {

std::vector<NativeDragDisplayMatch> NativeDragDisplay::activeDisplays() const {
    std::vector<NativeDragDisplayMatch> displays;
    if (!events_)
        return displays;
    try {
        for (const uint32_t id : events_->activeDisplayList()) {
            const auto b = events_->displayBounds(id);
            // An unknown display (it went between the two calls) reads as zeros: no bounds to match.
            if (!(b[2] > 0 && b[3] > 0))
                continue;
            displays.push_back({id, Rect(b[0], b[1], b[2], b[3])});
        }
    } catch (...) {
        return {};
    }
    return displays;
}

std::vector<NativeDragDisplayMatch> NativeDragDisplay::displaysContaining(Point point) const {
    std::vector<NativeDragDisplayMatch> found;
    for (auto& display : activeDisplays())
        if (display.bounds.contains(point))
            found.push_back(display);
    return found;
}

std::vector<NativeDragDisplayMatch> NativeDragDisplay::displaysIntersecting(const Rect& rect) const {
    std::vector<NativeDragDisplayMatch> found;
    for (auto& display : activeDisplays())
        if (display.bounds.intersects(rect))
            found.push_back(display);
    return found;
}

}  // namespace ferrovel
