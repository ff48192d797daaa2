#pragma once
#include <functional>
#include <memory>

namespace ferrovel {

// A closure scheduled through a WakeTimerScheduling; its owner keeps it until it has run or is no
// longer wanted.
class WakeTimerCancellable {
public:
    virtual ~WakeTimerCancellable() = default;
    // The closure does not run after this returns. Safe to call any number of times, also from
    // inside the closure.
    virtual void cancel() = 0;
};

// Runs a closure once on the main queue after a delay: the wake coordinator's deadlines, the wake
// policy's launch gate and tick, and the offline wake preflight's dwell.
class WakeTimerScheduling {
public:
    virtual ~WakeTimerScheduling() = default;
    // Runs `closure` once, `afterSeconds` from now (a negative or not-a-number delay runs it as soon
    // as possible). Dropping the returned handle cancels the closure, as cancel() does.
    virtual std::shared_ptr<WakeTimerCancellable> schedule(double afterSeconds,
                                                           std::function<void()> closure) = 0;
};

}  // namespace ferrovel
