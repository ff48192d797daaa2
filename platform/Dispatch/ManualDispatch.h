#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel::platform {

namespace detail {
struct ManualCore;
}

// Queues and timers in virtual time for tests. Nothing runs on its own: work runs on the test's
// thread when the test calls runUntilIdle() or advance(). Order is fully deterministic:
// - tasks of one queue run in the order they were posted, and tasks of different queues in the
//   order they were posted across the factory;
// - timers and asyncAfter fire at their exact deadline (leeway is ignored), earlier deadlines
//   first, equal deadlines in the order they were scheduled;
// - a repeating timer re-arms from its due time, not from when its handler ran.
// sync runs the task inline on the caller's thread, after whatever was already queued on that
// queue, and throws DispatchError when the caller is already running on that queue. Posting is safe
// from any thread; driving (runUntilIdle, advance, sync) belongs to the test's thread, the thread
// that made the factory, which is therefore its main thread.
class ManualDispatchQueueFactory final : public DispatchQueueFactory {
public:
    explicit ManualDispatchQueueFactory(uint64_t startUptimeNanos = 0);
    explicit ManualDispatchQueueFactory(std::shared_ptr<ManualClock> clock);
    // Drops all pending work and timers; queues and timers still held keep working as no-ops.
    ~ManualDispatchQueueFactory() override;
    ManualDispatchQueueFactory(const ManualDispatchQueueFactory&) = delete;
    ManualDispatchQueueFactory& operator=(const ManualDispatchQueueFactory&) = delete;

    std::shared_ptr<DispatchQueue> makeQueue(const std::string& label) override;
    std::shared_ptr<DispatchQueue> mainQueue() override;
    bool isMainThread() const override;
    std::shared_ptr<Clock> clock() override;
    // The same clock, for tests that move time themselves.
    std::shared_ptr<ManualClock> manualClock() const;

    // Runs every runnable task, including tasks those tasks post and timers already due, until
    // nothing is left to run at the current time. Returns how many tasks ran.
    size_t runUntilIdle();
    // Moves the clock forward by nanos, stopping at each deadline on the way to fire what is due
    // and run what that makes runnable. Returns how many tasks ran.
    size_t advance(uint64_t nanos);
    // Told after each async post, on the posting thread with no lock held, so a test that drives the
    // queues can wait for work instead of polling for it. Empty stops the telling.
    void setOnPost(std::function<void()> observer);
    // Tasks ready to run now (timers and asyncAfter work not yet due are not counted).
    size_t pendingTaskCount() const;
    // The earliest deadline (in uptime nanoseconds) of a scheduled asyncAfter or live timer.
    std::optional<uint64_t> nextDeadlineNanos() const;

private:
    std::shared_ptr<detail::ManualCore> core_;
    std::shared_ptr<DispatchQueue> main_;
    const std::thread::id testThread_ = std::this_thread::get_id();
};

}  // namespace ferrovel::platform
