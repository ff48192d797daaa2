#pragma once
#include <memory>
#include <utility>

#include "FerrovelApp/SeamCaptureRuntime/NativeDragDisplay.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// Where the cursor is when a capture begins, and where the synthetic drag events go.
struct SeamCapturePlacement {
    // The cursor in screen coordinates with the origin at the bottom left of the main display, y up.
    Point appKitPoint;
    // The cursor in global display coordinates (origin at the top left of the main display, y down).
    Point globalPoint;
    // One point away from globalPoint inside the same display; globalPoint itself when no display
    // holds the cursor.
    Point nudgePoint;
    bool operator==(const SeamCapturePlacement&) const = default;
};

// Says where the cursor is. Main thread.
class SeamCaptureCursorLocating {
public:
    virtual ~SeamCaptureCursorLocating() = default;
    // Throws DragHostAccessProbe::Denied when the cursor may not be read.
    virtual SeamCapturePlacement seamPlacement() = 0;
};

// The live locator over the event system's cursor and display lookups.
class SystemSeamCaptureCursorLocator final : public SeamCaptureCursorLocating {
public:
    SystemSeamCaptureCursorLocator(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                   std::shared_ptr<platform::EventSystem> events)
        : hostAccess_(std::move(hostAccess)), events_(events), displays_(std::move(events)) {}

    SeamCapturePlacement seamPlacement() override;

private:
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<platform::EventSystem> events_;
    const NativeDragDisplay displays_;
};

}  // namespace ferrovel
