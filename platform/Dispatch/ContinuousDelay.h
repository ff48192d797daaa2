#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel::platform {

// Work run once on a queue after a span of continuous time (the clock that keeps counting while the
// machine sleeps), where the queue's own timers count uptime only: it waits in slices of at most
// sliceNanos of uptime and rereads the continuous clock after each. The pending slice's timer holds the
// delay, so a delay runs even when its starter lets go of it; cancel() is the only way to stop it, and
// leaves no timer behind. Safe from any thread.
class ContinuousDelay : public std::enable_shared_from_this<ContinuousDelay> {
public:
    static std::shared_ptr<ContinuousDelay> start(std::shared_ptr<DispatchQueue> queue,
                                                  std::shared_ptr<Clock> clock, uint64_t delayNanos,
                                                  uint64_t sliceNanos, DispatchTask work);
    // The work never starts after this returns (unless it is running already); it and the pending
    // timer are let go of at once. Safe to call any number of times, also from the work itself.
    void cancel();
    bool isCancelled() const;

    // Use start.
    ContinuousDelay(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<Clock> clock, uint64_t deadline,
                    uint64_t sliceNanos, DispatchTask work);

private:
    void arm(uint64_t remaining);
    void wake();

    const std::shared_ptr<DispatchQueue> queue_;
    const std::shared_ptr<Clock> clock_;
    const uint64_t deadline_;  // on the continuous clock
    const uint64_t sliceNanos_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;                // under mutex_
    DispatchTask work_;                     // under mutex_; empty once run or cancelled
    std::shared_ptr<DispatchTimer> timer_;  // under mutex_: the pending slice
    uint64_t armings_ = 0;                  // under mutex_
};

}  // namespace ferrovel::platform
