#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "FerrovelApp/WakeCoordinator/SystemWakeTimerScheduler.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {

// Wake timers in virtual time: the live scheduler over the main queue of a manual queue factory, so
// a closure runs on the test's thread when the test moves the factory's clock past its deadline.
class ManualWakeTimerScheduler final : public WakeTimerScheduling {
public:
    explicit ManualWakeTimerScheduler(std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
                                          std::make_shared<platform::ManualDispatchQueueFactory>())
        : queues_(std::move(queues)), scheduler_(queues_->mainQueue()) {}

    std::shared_ptr<WakeTimerCancellable> schedule(double afterSeconds,
                                                   std::function<void()> closure) override {
        return scheduler_.schedule(afterSeconds, std::move(closure));
    }

    const std::shared_ptr<platform::ManualDispatchQueueFactory>& queues() const { return queues_; }
    // The factory's uptime, the clock the deadlines run on.
    uint64_t nowNanos() const { return queues_->manualClock()->uptimeNanos(); }
    std::function<uint64_t()> now() const {
        return [clock = queues_->manualClock()] { return clock->uptimeNanos(); };
    }
    // Moves the clock on, running every closure and queued task that falls due on the way.
    void advance(uint64_t nanos) { queues_->advance(nanos); }
    void advanceSeconds(double seconds) { advance(SystemWakeTimerScheduler::delayNanos(seconds)); }
    // Runs what is due now (work posted to the main queue, say).
    void runUntilIdle() { queues_->runUntilIdle(); }

private:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues_;
    SystemWakeTimerScheduler scheduler_;
};

}  // namespace ferrovel
