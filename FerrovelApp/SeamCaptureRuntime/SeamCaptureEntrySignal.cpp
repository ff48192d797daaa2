/*
 * Decides when a drag counts as entered and answers the callbacks waiting for that. awaitEntry
 * answers at once or stores the callback with a deadline timer; markEntered either answers the
 * stored ones or starts a poll of the readiness test. Poll and deadlines both end in resumeAll,
 * which stops the timers before it calls anyone back.
 */
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureEntrySignal.h"

#include <utility>

namespace ferrovel {

std::shared_ptr<SystemSeamCaptureEntrySignal> SystemSeamCaptureEntrySignal::make(
    std::shared_ptr<platform::DispatchQueue> mainQueue, std::shared_ptr<platform::Clock> clock,
    uint64_t deadlineNanos, std::function<bool()> readiness) {
    return std::shared_ptr<SystemSeamCaptureEntrySignal>(new SystemSeamCaptureEntrySignal(
        std::move(mainQueue), std::move(clock), deadlineNanos, std::move(readiness)));
}

SystemSeamCaptureEntrySignal::SystemSeamCaptureEntrySignal(std::shared_ptr<platform::DispatchQueue> mainQueue,
                                                           std::shared_ptr<platform::Clock> clock,
                                                           uint64_t deadlineNanos,
                                                           std::function<bool()> readiness)
    : mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      deadlineNanos_(deadlineNanos),
      readiness_(std::move(readiness)) {}

SystemSeamCaptureEntrySignal::~SystemSeamCaptureEntrySignal() {
    if (pollTimer_)
        pollTimer_->cancel();
    for (auto& waiter : waiters_)
        waiter.deadline->cancel();
}

bool SystemSeamCaptureEntrySignal::enteredAndReady() const {
    return entered_ && (!readiness_ || readiness_());
}

void SystemSeamCaptureEntrySignal::awaitEntry(std::function<void(bool)> answer) {
    if (enteredAndReady()) {
        answer(true);
        return;
    }
    std::weak_ptr<SystemSeamCaptureEntrySignal> weak = weak_from_this();
    auto deadline = mainQueue_->makeTimer(deadlineNanos_, 0, 0, [weak] {
        if (auto signal = weak.lock())
            signal->resolve();
    });
    // A waiter added after entry but before readiness is answered by a poll that is still running,
    // otherwise by its own deadline at the latest.
    waiters_.push_back({std::move(answer), std::move(deadline)});
}

void SystemSeamCaptureEntrySignal::markEntered() {
    if (entered_)
        return;
    // Set before any answer goes out, so that a callback that waits again sees the drag as
    // entered.
    entered_ = true;
    if (readiness_ && !readiness_())
        startPoll();
    else
        resumeAll(true);
}

void SystemSeamCaptureEntrySignal::startPoll() {
    if (pollTimer_)
        return;
    pollStartNanos_ = clock_->continuousNanos();
    pollRunning_ = true;
    std::weak_ptr<SystemSeamCaptureEntrySignal> weak = weak_from_this();
    // The first look at once, then one every 16 ms.
    pollTimer_ = mainQueue_->makeTimer(0, pollIntervalNanos, 0, [weak] {
        if (auto signal = weak.lock())
            signal->pollOnce();
    });
}

void SystemSeamCaptureEntrySignal::pollOnce() {
    if (!pollRunning_)
        return;
    auto end = [this] {
        pollRunning_ = false;
        if (pollTimer_)
            pollTimer_->cancel();
    };
    if (!entered_)
        return end();
    if (!readiness_ || readiness_()) {
        // Asked once more: content that went away again leaves the wait to its deadline.
        const bool stillReady = !readiness_ || readiness_();
        end();
        if (stillReady)
            resumeAll(true);
        return;
    }
    // The limit counts from the start of the poll, not from any wait, and is checked only on a
    // tick: with a 100 ms deadline, the look at 96 ms goes on and the one at 112 ms ends it.
    if (clock_->continuousNanos() - pollStartNanos_ >= deadlineNanos_) {
        end();
        resolve();
    }
}

void SystemSeamCaptureEntrySignal::stopPoll() {
    pollRunning_ = false;
    if (pollTimer_)
        pollTimer_->cancel();
    pollTimer_.reset();
}

// The first deadline to pass settles every stored waiter, including those added later whose own
// time is not yet up.
void SystemSeamCaptureEntrySignal::resolve() {
    stopPoll();
    if (entered_ && readiness_ && !readiness_())
        enteredButNotReady_ = true;
    resumeAll(enteredAndReady());
}

void SystemSeamCaptureEntrySignal::resumeAll(bool answer) {
    stopPoll();
    // An answer may call awaitEntry again; its new waiter lands in the emptied list and keeps its
    // own deadline instead of disturbing this loop.
    auto taken = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : taken)
        waiter.deadline->cancel();
    for (auto& waiter : taken)
        waiter.answer(answer);
}

}  // namespace ferrovel
