/*
 * Builds synthetic mouse and Escape events, marks them as this process's own and posts them at the
 * hardware level. Each post first asks the host-access probe, so a denial throws before any event
 * is made.
 */
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"

#include <unistd.h>

#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelInput/InputConstants.h"
#include "platform/CoreGraphics/HostTime.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

void tagAsOwnEvent(InputEvent& event) {
    event.setIntegerField(InputEventField::sourceUnixProcessID, static_cast<int64_t>(::getpid()));
    event.setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
    event.setTimestamp(platform::hostTicksNow());
}

void SystemSeamCaptureInputPoster::postMouseEvent(InputEventType type, Point at) {
    hostAccess_->authorize(DragHostAccessProbe::Boundary::input);
    auto event = InputEvent::makeMouseEvent(type, {at.x, at.y}, 0);
    // A type that yields no mouse event ends here, before anything is tagged or posted.
    if (!event || !events_)
        throw AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::unavailableMouseEvent);
    tagAsOwnEvent(*event);
    // Added to the flags the event already has, so none of those are lost.
    event->setFlags(event->flags() | nonCoalescedFlag);
    events_->post(platform::EventTapLocation::hid, std::move(*event));
}

void SystemSeamCaptureInputPoster::postEscape() {
    hostAccess_->authorize(DragHostAccessProbe::Boundary::input);
    if (!events_)
        throw AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::unavailableMouseEvent);
    InputEvent down(InputEventType::keyDown);
    InputEvent up(InputEventType::keyUp);
    // Both events are filled in and tagged before the first is posted, so the release directly
    // follows the press.
    for (auto* event : {&down, &up}) {
        event->setIntegerField(InputEventField::keyboardKeycode, escapeKey);
        tagAsOwnEvent(*event);
    }
    events_->post(platform::EventTapLocation::hid, std::move(down));
    events_->post(platform::EventTapLocation::hid, std::move(up));
}

}  // namespace ferrovel
