#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// A scheduled deadline action. Cancelling it, or dropping the last reference to it, keeps the action
// from ever running.
class EdgeTimeoutCancelling {
public:
    virtual ~EdgeTimeoutCancelling() = default;
    virtual void cancel() = 0;
};

// Schedules the edge-crossing driver's deadline actions.
class EdgeTimeoutScheduling {
public:
    virtual ~EdgeTimeoutScheduling() = default;
    virtual std::shared_ptr<EdgeTimeoutCancelling> schedule(uint64_t afterNanos,
                                                            std::function<void()> action) = 0;
};

// Runs the actions on one serial queue, as one-shot timers of that queue.
class DispatchEdgeTimeoutScheduler final : public EdgeTimeoutScheduling {
public:
    static constexpr const char* queueLabel = "app.ferrovel.edge.confirm-timeout";

    explicit DispatchEdgeTimeoutScheduler(std::shared_ptr<platform::DispatchQueue> queue)
        : queue_(std::move(queue)) {}
    // The delay is capped at the largest signed 64-bit value.
    std::shared_ptr<EdgeTimeoutCancelling> schedule(uint64_t afterNanos,
                                                    std::function<void()> action) override;
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace ferrovel
