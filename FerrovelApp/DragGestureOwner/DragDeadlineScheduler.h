#pragma once
// The one timer service of the drag stack: one-shot callbacks under 64-bit tokens, on a serial queue
// of its own. Its clients (the gesture owner, the payload host, the representation pulls) share one
// instance and draw their tokens from its counter, so one client's schedule or cancel never touches
// another client's timer. Each client moves onto its own queue from the callback.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class DragDeadlineScheduling {
public:
    virtual ~DragDeadlineScheduling() = default;
    // Arms a one-shot timer under the token, replacing the token's earlier timer.
    virtual void schedule(uint64_t token, uint64_t afterNanos, std::function<void()> fire) = 0;
    // Cancels and forgets the token's timer, if any.
    virtual void cancel(uint64_t token) = 0;
    // A token no client of this scheduler has had yet; the first is 1.
    virtual uint64_t nextToken() = 0;
};

class DispatchDragDeadlineScheduler final : public DragDeadlineScheduling {
public:
    static constexpr const char* queueLabel = "app.ferrovel.drag.deadline";

    // Makes its queue from the factory.
    explicit DispatchDragDeadlineScheduler(platform::DispatchQueueFactory& queues);
    ~DispatchDragDeadlineScheduler() override;
    DispatchDragDeadlineScheduler(const DispatchDragDeadlineScheduler&) = delete;
    DispatchDragDeadlineScheduler& operator=(const DispatchDragDeadlineScheduler&) = delete;

    void schedule(uint64_t token, uint64_t afterNanos, std::function<void()> fire) override;
    void cancel(uint64_t token) override;
    uint64_t nextToken() override;
    // Cancels every timer and empties the table; once it returns, no earlier timer's callback starts.
    void cancelAll();
    // How many timers are armed.
    size_t armedCount() const;

private:
    struct Entry {
        std::shared_ptr<platform::DispatchTimer> source;
        uint64_t serial = 0;  // tells this arming apart from a later one under the same token
    };
    // Shared with the timer handlers, which hold it weakly.
    struct State {
        mutable std::mutex lock;
        std::map<uint64_t, Entry> table;  // guarded by lock
        uint64_t lastSerial = 0;          // guarded by lock
        uint64_t lastToken = 0;           // guarded by lock
    };

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ferrovel
