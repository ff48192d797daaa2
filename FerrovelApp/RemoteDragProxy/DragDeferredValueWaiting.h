#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Foundation/Clock.h"

namespace ferrovel {

// How a pasteboard read waits for a value that is still on its way.
class DragDeferredValueWaiting {
public:
    // What a wait checks.
    struct Wait {
        std::function<bool()> condition;  // stop as soon as it holds
        uint64_t deadlineNanos = 0;       // uptime at which the wait gives up
        std::function<bool()> abandoned;  // may be empty; stop at once when it holds
    };
    virtual ~DragDeferredValueWaiting() = default;
    // Returns when the condition holds, the deadline passed or the wait was abandoned.
    virtual void wait(const Wait& wait) = 0;
};

// Waits in 10 ms slices: on the main thread each slice turns the main run loop, so main-thread work
// (drag callbacks, main-thread completions) still runs during the wait; on any other thread it sleeps.
// The deadline is read on the uptime clock before every slice.
class RunLoopDragDeferredValueWaiter final : public DragDeferredValueWaiting {
public:
    static constexpr uint64_t sliceNanos = 10'000'000;

    struct Parts {
        std::shared_ptr<platform::Clock> clock;
        std::function<bool()> isMainThread;
        std::function<void(uint64_t nanos)> turnRunLoop;  // runs the main run loop for about that long
        std::function<void(uint64_t nanos)> sleep;        // blocks the calling thread that long
    };
    // Throws std::invalid_argument when a part is missing.
    explicit RunLoopDragDeferredValueWaiter(Parts parts);

    void wait(const Wait& wait) override;

    // The live slices: Qt's event loop on the GUI thread (woken by a 10 ms timer at the latest), a
    // plain sleep elsewhere.
    static Parts live(std::shared_ptr<platform::Clock> clock);

private:
    const Parts parts_;
};

}  // namespace ferrovel
