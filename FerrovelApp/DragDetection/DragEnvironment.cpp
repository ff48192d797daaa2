#include "FerrovelApp/DragDetection/DragEnvironment.h"

#include <optional>
#include <string_view>

#include "FerrovelCore/Support/FileURIList.h"

namespace ferrovel {

std::vector<std::string> SystemDragEnvironment::filePathsFromURIList(ByteView list) {
    return localFilePathsInURIList(list).value_or(std::vector<std::string>{});
}

bool SystemDragEnvironment::primaryButtonHeld() const {
    return !isUnitTestHost_ && events_->buttonIsDown(0);
}

std::vector<std::string> SystemDragEnvironment::dragFileURLs() const {
    if (isUnitTestHost_ || !dragSelection_)
        return {};
    const auto list = dragSelection_->contents(fileListType, fileListTimeoutNanos);
    if (!list)
        return {};
    return filePathsFromURIList(*list);
}

void SystemDragEnvironment::cancelLocalDrag() {
    if (isUnitTestHost_)
        return;
    // Untagged: the drag source must take the Escape as the user's own.
    for (const auto type : {platform::InputEventType::keyDown, platform::InputEventType::keyUp}) {
        platform::InputEvent event(type);
        event.setIntegerField(platform::InputEventField::keyboardKeycode, escapeKey);
        events_->post(platform::EventTapLocation::hid, std::move(event));
    }
}

}  // namespace ferrovel
