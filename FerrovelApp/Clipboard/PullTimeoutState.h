#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "FerrovelApp/Clipboard/LazyPullRegistry.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// A scheduled timeout. Cancelling it, or dropping the last reference, stops its action.
class PullTimeoutCancelling {
public:
    virtual ~PullTimeoutCancelling() = default;
    virtual void cancel() = 0;
};

// Runs an action once after a delay in seconds, on a queue of its own choosing.
class PullTimeoutScheduling {
public:
    virtual ~PullTimeoutScheduling() = default;
    virtual std::shared_ptr<PullTimeoutCancelling> schedule(double afterSeconds,
                                                            std::function<void()> action) = 0;
};

// The live scheduler: one-shot timers on a serial queue of its own, off the main queue. Actions that
// need the main queue hop there themselves.
class SystemPullTimeoutScheduler final : public PullTimeoutScheduling {
public:
    static constexpr const char* queueLabel = "app.ferrovel.clipboard.pull-timeouts";
    explicit SystemPullTimeoutScheduler(platform::DispatchQueueFactory& queues);
    std::shared_ptr<PullTimeoutCancelling> schedule(double afterSeconds,
                                                    std::function<void()> action) override;

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
};

// One timeout per pulled file. Each arming takes a new generation, so a timer of a replaced or
// cancelled arming never runs its action, even when it was already on its way. Safe from any
// thread; no token is cancelled and no timer scheduled under the lock.
class PullTimeoutState : public std::enable_shared_from_this<PullTimeoutState> {
public:
    static std::shared_ptr<PullTimeoutState> make(std::shared_ptr<PullTimeoutScheduling> scheduler);

    // Runs onFire once after the delay unless the key is armed again or cancelled first.
    void arm(const PullKey2& key, double afterSeconds, std::function<void()> onFire);
    // Drops the key's timeout; harmless when there is none or it already ran.
    void cancel(const PullKey2& key);
    // The timer body: true (and the entry gone) when the key is still armed with this generation.
    bool fire(const PullKey2& key, uint64_t generation);

    size_t armedCount();

private:
    struct Entry {
        uint64_t generation = 0;
        std::shared_ptr<PullTimeoutCancelling> token;
    };
    explicit PullTimeoutState(std::shared_ptr<PullTimeoutScheduling> scheduler)
        : storedScheduler_(std::move(scheduler)) {}

    std::mutex mutex_;
    uint64_t nextGeneration_ = 0;
    std::unordered_map<PullKey2, Entry> entries_;
    std::shared_ptr<PullTimeoutScheduling> storedScheduler_;
};

}  // namespace ferrovel
