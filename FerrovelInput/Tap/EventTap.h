#pragma once
#include <functional>

#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {

// What a tap does with one event: return the event (possibly the same pointer) to let it continue,
// or null to remove it from the event stream.
using EventHandler = std::function<platform::InputEvent*(platform::InputEvent& event)>;

// Local input as seen by a tap at the hardware level; the live tap, or an inert one under tests.
class EventTap {
public:
    virtual ~EventTap() = default;
    // Begins delivering events to handle; throws InputError when the tap cannot be created.
    virtual void start() = 0;
    // Ends delivery; safe to repeat.
    virtual void stop() = 0;
    virtual void setSwallow(bool swallow) = 0;
    // The per-event function; set by the owner before start. Passes every event by default.
    EventHandler handle = [](platform::InputEvent& event) { return &event; };
    // Whether handle lets every event this process posted itself go on as it came, so the system
    // need not wait for its answer to such an event. Set by the owner before start; off by default.
    bool passesOwnPosts = false;
    // Called on the tap's thread after the system disabled the tap and it was enabled again: events
    // may have been lost meanwhile. Set by the owner before start; none by default.
    std::function<void()> onReenable;
};

}  // namespace ferrovel
