#pragma once
#include <atomic>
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
    // Returns when the condition holds, the deadline passed, the wait was abandoned or the program
    // is ending.
    virtual void wait(const Wait& wait) = 0;
    // Whether the program is ending (its event loop was told to stop during a wait or before one):
    // every wait returns at once from then on, and its caller gives up what it waited for. A waiter
    // that never turns the program's loop never sees it end.
    virtual bool ending() const { return false; }
};

// Waits in 10 ms slices: on the main thread each slice turns the main run loop, so main-thread work
// (drag callbacks, main-queue work, the drag's progress, a quit) still runs during the wait; on any
// other thread it sleeps. The deadline is read on the uptime clock before every slice. A slice that
// finds the loop told to end (the program quits) ends this wait and every later one.
class RunLoopDragDeferredValueWaiter final : public DragDeferredValueWaiting {
public:
    static constexpr uint64_t sliceNanos = 10'000'000;

    struct Parts {
        std::shared_ptr<platform::Clock> clock;
        std::function<bool()> isMainThread;
        // Runs the main run loop for about that long, sleeping while nothing is due; false when the
        // loop was told to end, during the slice or before it.
        std::function<bool(uint64_t nanos)> turnRunLoop;
        std::function<void(uint64_t nanos)> sleep;  // blocks the calling thread that long
    };
    // Throws std::invalid_argument when a part is missing.
    explicit RunLoopDragDeferredValueWaiter(Parts parts);

    void wait(const Wait& wait) override;
    bool ending() const override { return ending_.load(); }

    // The live slices: a nested Qt event loop on the GUI thread, ended by a 10 ms timer or by the
    // application's quit (QCoreApplication::exit ends every loop it runs, and any loop started
    // afterwards returns at once); a plain sleep elsewhere.
    static Parts live(std::shared_ptr<platform::Clock> clock);

private:
    const Parts parts_;
    std::atomic<bool> ending_{false};
};

}  // namespace ferrovel
