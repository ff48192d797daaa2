#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// What the seam-entry run waits on: whether the drag entered the capture panel. Main queue.
class SeamCaptureEntryAwaiting {
public:
    virtual ~SeamCaptureEntryAwaiting() = default;
    // Calls `answer` once, on the main queue, with true once the drag entered (and can be taken) or
    // false when the wait's deadline passed first; possibly before this returns.
    virtual void awaitEntry(std::function<void(bool entered)> answer) = 0;
};

// The entry signal of one capture. Not entered when made; the capture panel's entry marks it, never
// to be cleared. Each wait has a deadline of its own; a drag that needs its promised files waits,
// once entered, for the readiness test too, asking it every 16 ms. Every waiter is answered once:
// the waiters are taken out before any is answered. Timers hold the signal weakly. Main queue only.
class SystemSeamCaptureEntrySignal final : public SeamCaptureEntryAwaiting,
                                           public std::enable_shared_from_this<SystemSeamCaptureEntrySignal> {
public:
    static constexpr uint64_t pollIntervalNanos = 16'000'000;

    // `readiness` (null for none) tells whether the drag's content can be taken yet; present only
    // for drags that depend on promised files.
    static std::shared_ptr<SystemSeamCaptureEntrySignal> make(
        std::shared_ptr<platform::DispatchQueue> mainQueue, std::shared_ptr<platform::Clock> clock,
        uint64_t deadlineNanos, std::function<bool()> readiness);
    ~SystemSeamCaptureEntrySignal() override;
    SystemSeamCaptureEntrySignal(const SystemSeamCaptureEntrySignal&) = delete;
    SystemSeamCaptureEntrySignal& operator=(const SystemSeamCaptureEntrySignal&) = delete;

    void awaitEntry(std::function<void(bool entered)> answer) override;
    // The drag entered the capture panel (its first entry or any later move over it): answers the
    // waiters, or starts the readiness poll when the content cannot be taken yet. Only the first
    // call does anything.
    void markEntered();

    bool entered() const { return entered_; }
    // Set when a wait ended with the drag inside the panel but its content still not ready.
    bool enteredButNotReady() const { return enteredButNotReady_; }
    uint64_t deadlineNanos() const { return deadlineNanos_; }
    size_t waiterCount() const { return waiters_.size(); }
    // Whether the readiness poll is in place (it stays until the wait is answered).
    bool isPolling() const { return pollTimer_ != nullptr; }

private:
    struct Waiter {
        std::function<void(bool)> answer;
        std::shared_ptr<platform::DispatchTimer> deadline;
    };

    SystemSeamCaptureEntrySignal(std::shared_ptr<platform::DispatchQueue> mainQueue,
                                 std::shared_ptr<platform::Clock> clock, uint64_t deadlineNanos,
                                 std::function<bool()> readiness);
    bool enteredAndReady() const;
    void startPoll();
    void pollOnce();
    // At a deadline: answers every waiter with whether the drag is in and ready.
    void resolve();
    void resumeAll(bool answer);
    void stopPoll();

    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    const std::shared_ptr<platform::Clock> clock_;
    const uint64_t deadlineNanos_;
    const std::function<bool()> readiness_;
    bool entered_ = false;
    bool enteredButNotReady_ = false;
    std::vector<Waiter> waiters_;
    // Kept once the poll ended by itself, so that no second poll starts; cleared when answered.
    std::shared_ptr<platform::DispatchTimer> pollTimer_;
    bool pollRunning_ = false;
    uint64_t pollStartNanos_ = 0;
};

}  // namespace ferrovel
