#pragma once
// Every delay copy on select uses goes through this scheduler, so its timing rules run in tests
// without waiting. All work runs on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Stops scheduled work. Safe to repeat, and after the work has run.
class SelectToCopyCancellable {
public:
    virtual ~SelectToCopyCancellable() = default;
    virtual void cancel() = 0;
};

class SelectToCopyScheduling {
public:
    virtual ~SelectToCopyScheduling() = default;
    // Runs work once, afterMs from now, on the main thread.
    virtual std::shared_ptr<SelectToCopyCancellable> schedule(int64_t afterMs,
                                                              std::function<void()> work) = 0;
    // Runs work every everyMs on the main thread, first everyMs from now, until cancelled or until
    // deadlineMs have passed since the call; never at or after the deadline.
    virtual std::shared_ptr<SelectToCopyCancellable> scheduleRepeating(int64_t everyMs, int64_t deadlineMs,
                                                                       std::function<void()> work) = 0;
    // Monotonic milliseconds (uptime, not wall time).
    virtual int64_t nowMs() const = 0;
};

// On the main queue, in the queue factory's uptime. The work the caller hands over is released once
// it has run or been cancelled and its tick comes round.
class SystemSelectToCopyScheduler final : public SelectToCopyScheduling {
public:
    explicit SystemSelectToCopyScheduler(std::shared_ptr<platform::DispatchQueueFactory> queues);

    std::shared_ptr<SelectToCopyCancellable> schedule(int64_t afterMs, std::function<void()> work) override;
    std::shared_ptr<SelectToCopyCancellable> scheduleRepeating(int64_t everyMs, int64_t deadlineMs,
                                                               std::function<void()> work) override;
    int64_t nowMs() const override;

private:
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::shared_ptr<platform::Clock> clock_;
};

// In memory: each call appends an entry; the test sets nowMs and runs what is due.
class FakeSelectToCopyScheduler final : public SelectToCopyScheduling {
public:
    struct Entry {
        int64_t fireAt = 0;
        std::optional<int64_t> interval;  // repeating entries only
        std::optional<int64_t> deadline;
        std::function<void()> work;
        bool cancelled = false;
    };

    std::shared_ptr<SelectToCopyCancellable> schedule(int64_t afterMs, std::function<void()> work) override;
    std::shared_ptr<SelectToCopyCancellable> scheduleRepeating(int64_t everyMs, int64_t deadlineMs,
                                                               std::function<void()> work) override;
    int64_t nowMs() const override { return now; }

    // Moves the clock to `to` in steps, running each entry due on the way as the live scheduler
    // would (a repeating one again every interval before its deadline), earliest first, ties in
    // the order of the calls. Work scheduled by work joins in. Returns how many runs there were.
    size_t advanceTo(int64_t to);

    int64_t now = 0;
    std::vector<Entry> entries;
};

}  // namespace ferrovel
