#pragma once
#include <cstdint>
#include <memory>
#include <utility>

#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {

// Marks a synthetic event as this system's own: the provenance tag in its source-user-data field,
// this process in its source field, and the time now.
void tagAsOwnEvent(platform::InputEvent& event);

// Posts the synthetic input that moves a drag onto the capture panel and ends it, each event marked
// as this system's own so that its event tap lets it pass. Shared by the seam capture and the ghost
// drag. Main thread.
class SeamCaptureInputPosting {
public:
    virtual ~SeamCaptureInputPosting() = default;
    // A left-button mouse event of the type at the point (global display coordinates). Throws
    // DragHostAccessProbe::Denied, or AppKitSeamCaptureError unavailableMouseEvent for a type that
    // is not a mouse type (then nothing is posted).
    virtual void postMouseEvent(platform::InputEventType type, Point at) = 0;
    // An Escape press and release. Throws DragHostAccessProbe::Denied.
    virtual void postEscape() = 0;
};

// The live poster: events go through the event system at the hardware level, carrying the
// provenance tag in their source-user-data field and this process in their source field.
class SystemSeamCaptureInputPoster final : public SeamCaptureInputPosting {
public:
    // Set on each posted mouse event, besides its own flags, so that it is delivered on its own.
    static constexpr uint64_t nonCoalescedFlag = 0x100;
    static constexpr uint16_t escapeKey = 53;

    SystemSeamCaptureInputPoster(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                 std::shared_ptr<platform::EventSystem> events)
        : hostAccess_(std::move(hostAccess)), events_(std::move(events)) {}

    void postMouseEvent(platform::InputEventType type, Point at) override;
    void postEscape() override;

private:
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<platform::EventSystem> events_;
};

}  // namespace ferrovel
