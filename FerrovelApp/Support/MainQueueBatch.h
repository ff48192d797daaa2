#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::detail {

// What both main-queue coalescers share: values gathered under a lock from any thread and handed to
// the handler on the main queue as one batch, at most one delivery block queued per batch. The
// block holds the coalescer weakly: a coalescer released while armed drops its batch.
template <typename Batch>
class MainQueueBatch : public std::enable_shared_from_this<MainQueueBatch<Batch>> {
public:
    using Handler = std::function<void(Batch)>;

    // Hands what is pending to the handler now, on the main queue's own thread; the queued delivery
    // then finds nothing to hand.
    void deliverNow() { deliver(); }

protected:
    MainQueueBatch(std::shared_ptr<platform::DispatchQueue> mainQueue, Handler handler)
        : mainQueue_(std::move(mainQueue)), handler_(std::move(handler)) {}

    // Adds to the pending batch under the lock; the first addition of a batch queues its delivery.
    template <typename Add>
    void submitWith(Add&& add) {
        bool wasScheduled = false;
        {
            std::lock_guard guard(lock_);
            add(pending_);
            wasScheduled = std::exchange(scheduled_, true);
        }
        if (wasScheduled)
            return;
        mainQueue_->async([weak = this->weak_from_this()] {
            if (auto self = weak.lock())
                self->deliver();
        });
    }

private:
    void deliver() {
        Batch batch;
        {
            std::lock_guard guard(lock_);
            if (!std::exchange(scheduled_, false))
                return;
            batch = std::exchange(pending_, Batch{});
        }
        handler_(std::move(batch));
    }

    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    const Handler handler_;
    std::mutex lock_;
    Batch pending_;
    bool scheduled_ = false;
};

}  // namespace ferrovel::detail
