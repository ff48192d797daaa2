#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureCursorLocator.h"

#include <optional>

#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"

namespace ferrovel {

SeamCapturePlacement SystemSeamCaptureCursorLocator::seamPlacement() {
    hostAccess_->authorize(DragHostAccessProbe::Boundary::cursor);
    const auto cursor = events_->cursorLocation();
    const Point global{cursor.x, cursor.y};

    // The main display is the one at the origin of the global space; bottom-left coordinates are
    // flipped with its height.
    const auto main = displays_.displaysContaining(Point{0, 0});
    const double mainHeight = main.empty() ? 0 : main.front().bounds.height;
    const Point appKit{global.x, mainHeight - global.y};

    std::optional<Rect> frame;
    for (const auto& display : displays_.displaysContaining(global))
        if (display.bounds.contains(global)) {
            frame = display.bounds;
            break;
        }
    if (!frame) {
        // Just off a display's far edge: the 1-point ring around each display still counts.
        std::vector<Rect> near;
        for (const auto& display : displays_.displaysIntersecting(Rect(global.x - 1, global.y - 1, 2, 2)))
            near.push_back(display.bounds);
        frame = frameContaining(global, near, 1.0);
    }
    return {appKit, global, frame ? nudgePoint(global, *frame) : global};
}

}  // namespace ferrovel
