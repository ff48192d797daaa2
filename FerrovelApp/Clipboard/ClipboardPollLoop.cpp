/*
 * Drives a repeating action as a chain of one-shot waits: start schedules a wait, the timer calls
 * fire, and fire runs the action before it schedules the next wait. Each wait carries the
 * generation it was made in, and fire compares that with the current one to tell a live wait from
 * one that stop or start has overtaken. The token owns the timer, so releasing the token also ends
 * the wait.
 */
#include "FerrovelApp/Clipboard/ClipboardPollLoop.h"

#include <cmath>
#include <limits>

namespace ferrovel {

namespace {

// Owns the timer of one wait: cancelling the token, or dropping it, cancels the timer.
class TimerClipboardPollToken final : public ClipboardPollCancelling {
public:
    explicit TimerClipboardPollToken(std::shared_ptr<platform::DispatchTimer> timer)
        : timer_(std::move(timer)) {}
    ~TimerClipboardPollToken() override { timer_->cancel(); }
    void cancel() override { timer_->cancel(); }

private:
    std::shared_ptr<platform::DispatchTimer> timer_;
};

}  // namespace

SystemClipboardPollScheduler::SystemClipboardPollScheduler(std::shared_ptr<platform::DispatchQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

uint64_t SystemClipboardPollScheduler::delayNanos(double seconds) {
    // The negated comparison also catches NaN, for which seconds > 0 is false.
    if (!(seconds > 0))
        return 0;
    const double nanos = seconds * 1e9;
    // 2^64 as a double; anything at or above it (and infinity) is as long as a timer can wait.
    if (nanos >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(nanos);
}

std::shared_ptr<ClipboardPollCancelling> SystemClipboardPollScheduler::schedule(
    double afterSeconds, std::function<void()> action) {
    auto timer = mainQueue_->makeTimer(delayNanos(afterSeconds), 0, 0, std::move(action));
    return std::make_shared<TimerClipboardPollToken>(std::move(timer));
}

std::shared_ptr<ClipboardPollLoop> ClipboardPollLoop::make(std::shared_ptr<ClipboardPollScheduling> scheduler,
                                                           std::function<double()> nextInterval,
                                                           std::function<void()> action) {
    // weak_from_this needs an object owned by a shared_ptr, which this factory guarantees;
    // make_shared could not reach the private constructor.
    return std::shared_ptr<ClipboardPollLoop>(
        new ClipboardPollLoop(std::move(scheduler), std::move(nextInterval), std::move(action)));
}

ClipboardPollLoop::ClipboardPollLoop(std::shared_ptr<ClipboardPollScheduling> scheduler,
                                     std::function<double()> nextInterval, std::function<void()> action)
    : scheduler_(std::move(scheduler)), nextInterval_(std::move(nextInterval)), action_(std::move(action)) {}

void ClipboardPollLoop::start() {
    stop();
    isRunning_ = true;
    // stop has already advanced the generation once, so the first start goes from 0 to 2.
    const uint64_t generation = ++generation_;
    scheduleNext(generation);
}

void ClipboardPollLoop::stop() {
    isRunning_ = false;
    ++generation_;
    if (auto token = std::move(token_)) {
        token_ = nullptr;
        token->cancel();
    }
}

void ClipboardPollLoop::scheduleNext(uint64_t generation) {
    const double delay = nextInterval_();
    std::weak_ptr<ClipboardPollLoop> weak = weak_from_this();
    // Replacing the token releases the previous one, which cancels its wait.
    token_ = scheduler_->schedule(delay, [weak, generation] { fire(weak, generation); });
}

void ClipboardPollLoop::fire(const std::weak_ptr<ClipboardPollLoop>& weak, uint64_t generation) {
    // The locked pointer keeps the loop alive through the action, even if the action drops the
    // last outside reference.
    auto loop = weak.lock();
    if (!loop || !loop->isRunning_ || loop->generation_ != generation)
        return;
    loop->token_ = nullptr;
    loop->action_();
    // Checked again because the action may have called stop or start; after a restart, scheduling
    // here would replace the wait that start has just set up.
    if (loop->isRunning_ && loop->generation_ == generation)
        loop->scheduleNext(generation);
}

}  // namespace ferrovel
