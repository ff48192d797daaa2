#pragma once
#include <memory>

#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// What drag handling asks of the system about a drag in progress.
class DragEnvironment {
public:
    virtual ~DragEnvironment() = default;
    // Whether the primary mouse button is down now.
    virtual bool primaryButtonHeld() const = 0;
};

// The live environment over the event system's button state.
class SystemDragEnvironment final : public DragEnvironment {
public:
    explicit SystemDragEnvironment(std::shared_ptr<platform::EventSystem> events)
        : events_(std::move(events)) {}
    bool primaryButtonHeld() const override { return events_->buttonIsDown(0); }

private:
    std::shared_ptr<platform::EventSystem> events_;
};

}  // namespace ferrovel
