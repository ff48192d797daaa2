#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel::platform {

// The taps of one event system and the way an event passes them: head first, each enabled tap whose
// mask holds the event's type sees it on its run loop and may change or remove it; a tap that takes
// longer than the timeout is disabled and told so, and the event goes on as it came. An exclusive tap
// stops every hardware event of its mask. Removals by taps that are not exclusive are allowed for the
// reserved key combos; others are reported, because a desktop cannot honour them. Safe from any
// thread; route is called by one delivery thread at a time.
class TapChain {
public:
    struct Outcome {
        bool reachedSession = true;
        // A tap that is not exclusive removed an event outside the reserved combos.
        bool unreservedRemoval = false;
    };

    static constexpr uint64_t defaultTimeoutNanos = 1'000'000'000;

    // A new enabled port in place; the chain keeps it weakly.
    std::shared_ptr<EventTapPort> add(EventTapPlacement placement, EventTapOptions options, EventMask mask,
                                      EventTapPort::Callback callback);
    // Passes the event through the taps, blocking on each tap's run loop in turn (listen-only and
    // exclusive ones as setAwaitsListenOnlyTaps and setAwaitsExclusiveTaps say; never on a tap for a
    // post of this process that it lets pass, EventTapPort::setPassesOwnPosts).
    Outcome route(InputEvent& event, bool hardware);
    // For an event the desktop delivers to its applications whatever the taps answer (a press that
    // came before the grab that makes a tap exclusive held, from hardware or another client's XTest):
    // an exclusive tap would take it for one it stopped, so none sees it; the other taps see it as
    // route would show it to them.
    Outcome routeDelivered(InputEvent& event, bool hardware);
    // Ends the port for good and takes it out of the chain.
    void invalidate(const std::shared_ptr<EventTapPort>& port);
    // Disables the port and tells its callback (tapDisabledByTimeout or tapDisabledByUserInput).
    static void disable(const std::shared_ptr<EventTapPort>& port, InputEventType notice);
    void setTimeoutNanos(uint64_t nanos);
    // Whether route waits for each listen-only tap's callback to finish (the default). Without the
    // wait a listen-only tap is handed a copy of the event as it stands at the tap's place and route
    // goes on at once; the tap sees the events in order, one at a time, and one that leaves an event
    // unanswered for longer than the timeout is disabled and told so at the next event it would see.
    void setAwaitsListenOnlyTaps(bool awaits);
    // Whether route waits for the callback of an exclusive tap that stops a hardware event (the
    // default). Whatever that callback answers the event stops there, so without the wait the tap is
    // handed a copy as an unawaited listen-only tap is, and route answers at once that the event
    // stopped; the tap sees the events in order, and one too slow is disabled as that one is.
    void setAwaitsExclusiveTaps(bool awaits);
    void reserveKeyCombos(std::vector<KeyCombo> combos);
    std::vector<KeyCombo> reservedKeyCombos() const;
    // The valid taps in place, head first.
    std::vector<std::shared_ptr<EventTapPort>> taps() const;

private:
    Outcome pass(InputEvent& event, bool hardware, bool delivered);

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<EventTapPort>> taps_;  // head first
    uint64_t timeoutNanos_ = defaultTimeoutNanos;
    bool awaitsListenOnly_ = true;
    bool awaitsExclusive_ = true;
    std::vector<KeyCombo> reserved_;
};

}  // namespace ferrovel::platform
