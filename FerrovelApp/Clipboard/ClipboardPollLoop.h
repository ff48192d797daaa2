#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// A pending wait of the poll loop. Cancelling it (or dropping the last reference) stops the fire.
class ClipboardPollCancelling {
public:
    virtual ~ClipboardPollCancelling() = default;
    virtual void cancel() = 0;
};

// Runs one action on the main queue after a delay in seconds.
class ClipboardPollScheduling {
public:
    virtual ~ClipboardPollScheduling() = default;
    virtual std::shared_ptr<ClipboardPollCancelling> schedule(double afterSeconds,
                                                              std::function<void()> action) = 0;
};

// The live scheduler: a one-shot timer on the main queue. Negative (and not-a-number) delays count
// as zero, so the action runs on the next main-queue turn.
class SystemClipboardPollScheduler final : public ClipboardPollScheduling {
public:
    explicit SystemClipboardPollScheduler(std::shared_ptr<platform::DispatchQueue> mainQueue);
    std::shared_ptr<ClipboardPollCancelling> schedule(double afterSeconds,
                                                      std::function<void()> action) override;
    // Whole nanoseconds of a delay in seconds, clamped to the range a timer takes.
    static uint64_t delayNanos(double seconds);

private:
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
};

// A restartable loop on the main queue: one action per period, the period read afresh before every
// wait and measured from the end of the previous action. Every start and stop advances a generation,
// so a wait scheduled before them never runs the action even when its cancellation came too late.
// Main queue only; scheduled fires hold the loop weakly.
class ClipboardPollLoop : public std::enable_shared_from_this<ClipboardPollLoop> {
public:
    static std::shared_ptr<ClipboardPollLoop> make(std::shared_ptr<ClipboardPollScheduling> scheduler,
                                                   std::function<double()> nextInterval,
                                                   std::function<void()> action);

    // (Re)starts the loop; safe while running.
    void start();
    // Stops the loop; safe to repeat.
    void stop();

    bool isRunning() const { return isRunning_; }
    uint64_t generation() const { return generation_; }
    bool hasPendingWait() const { return token_ != nullptr; }

private:
    ClipboardPollLoop(std::shared_ptr<ClipboardPollScheduling> scheduler,
                      std::function<double()> nextInterval, std::function<void()> action);
    void scheduleNext(uint64_t generation);
    static void fire(const std::weak_ptr<ClipboardPollLoop>& weak, uint64_t generation);

    std::shared_ptr<ClipboardPollScheduling> scheduler_;
    std::function<double()> nextInterval_;
    std::function<void()> action_;
    uint64_t generation_ = 0;
    bool isRunning_ = false;
    std::shared_ptr<ClipboardPollCancelling> token_;
};

}  // namespace ferrovel
