/*
 * Turns one long wait into a chain of one-shot timers: start fixes the deadline and arms the first
 * slice, and each wake either arms another for what remains or runs the work. Cancellation can
 * arrive between any two steps, so arm and wake recheck the flag each time they take the mutex.
 * Timer calls and the work itself run with the mutex released.
 */
#include "platform/Dispatch/ContinuousDelay.h"

#include <algorithm>
#include <utility>

namespace ferrovel::platform {

std::shared_ptr<ContinuousDelay> ContinuousDelay::start(std::shared_ptr<DispatchQueue> queue,
                                                        std::shared_ptr<Clock> clock, uint64_t delayNanos,
                                                        uint64_t sliceNanos, DispatchTask work) {
    const uint64_t deadline = clock->continuousNanos() + delayNanos;
    // A slice of 0 would re-arm with no wait until the deadline, hence the minimum of 1.
    auto delay = std::make_shared<ContinuousDelay>(std::move(queue), std::move(clock), deadline,
                                                   std::max<uint64_t>(sliceNanos, 1), std::move(work));
    // Arming needs shared_from_this, which works only once a shared_ptr owns the object, so the
    // constructor can't do it.
    delay->arm(delayNanos);
    return delay;
}

ContinuousDelay::ContinuousDelay(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<Clock> clock,
                                 uint64_t deadline, uint64_t sliceNanos, DispatchTask work)
    : queue_(std::move(queue)),
      clock_(std::move(clock)),
      deadline_(deadline),
      sliceNanos_(sliceNanos),
      work_(std::move(work)) {}

void ContinuousDelay::cancel() {
    // Declared outside the lock so that the work's captures are destroyed after the mutex is
    // released; their destructors may call back in here.
    DispatchTask released;
    std::shared_ptr<DispatchTimer> timer;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        released = std::exchange(work_, nullptr);
        timer = std::move(timer_);
    }
    if (timer)
        timer->cancel();
}

bool ContinuousDelay::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void ContinuousDelay::arm(uint64_t remaining) {
    uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return;
        // Numbers this arming: if slice 1 fires and arms slice 2 before its own timer is stored,
        // it finds 1 against 2 and leaves timer_ alone.
        sequence = ++armings_;
    }
    // The handler holds the delay until the slice ends: a finished or cancelled one-shot timer lets go
    // of it.
    auto timer = queue_->makeTimer(std::min(remaining, sliceNanos_), 0, 0,
                                   [self = shared_from_this()] { self->wake(); });
    std::shared_ptr<DispatchTimer> dropped;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            dropped = std::move(timer);
        } else if (sequence == armings_) {
            // The slice before this one has ended (it re-armed from its handler) or there was none.
            timer_ = std::move(timer);
            return;
        } else {
            // This slice ended and re-armed before it could be kept: the newer one stays.
            return;
        }
    }
    dropped->cancel();
}

void ContinuousDelay::wake() {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || !work_)
            return;
    }
    const uint64_t now = clock_->continuousNanos();
    // With a delay of 100 and slices of 30, an awake machine waits 30, 30, 30 and 10.
    if (now < deadline_) {
        arm(deadline_ - now);
        return;
    }
    DispatchTask work;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return;
        work = std::move(work_);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly for the
        // check above.
        work_ = nullptr;
    }
    if (work)
        work();
}

}  // namespace ferrovel::platform
