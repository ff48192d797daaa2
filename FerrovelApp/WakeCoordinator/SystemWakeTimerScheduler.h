#pragma once
#include <functional>
#include <memory>

#include "FerrovelApp/WakeCoordinator/WakeTimerScheduling.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// One closure scheduled by the SystemWakeTimerScheduler: a one-shot timer of the main queue.
class WakeTimerWorkItem final : public WakeTimerCancellable {
public:
    explicit WakeTimerWorkItem(std::shared_ptr<platform::DispatchTimer> item) : item(std::move(item)) {}
    void cancel() override { item->cancel(); }

    const std::shared_ptr<platform::DispatchTimer> item;
};

// The application's wake timers: one-shot timers of the main queue.
class SystemWakeTimerScheduler final : public WakeTimerScheduling {
public:
    explicit SystemWakeTimerScheduler(std::shared_ptr<platform::DispatchQueue> mainQueue);

    std::shared_ptr<WakeTimerCancellable> schedule(double afterSeconds,
                                                   std::function<void()> closure) override;

    // A delay in seconds as uptime nanoseconds: 0 for a negative or not-a-number delay, the largest
    // value for one too long to count.
    static uint64_t delayNanos(double seconds);

private:
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
};

}  // namespace ferrovel
