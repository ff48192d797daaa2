#include "FerrovelPreLogin/System/SeatWatch.h"

#include "platform/CoreGraphics/X11/LogindSeat.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// What the queued notices reach: the action, and whether the watch still runs.
struct SeatWatch::Shared {
    std::function<void()> onChange;
    std::atomic<bool> running{true};
};

std::unique_ptr<SeatWatch> SeatWatch::create(const std::string& busAddress,
                                             platform::DispatchQueueFactory& queues,
                                             std::function<void()> onChange) {
    auto shared = std::make_shared<Shared>();
    shared->onChange = std::move(onChange);
    auto queue = queues.makeQueue(std::string(queueLabel));
    std::unique_ptr<SeatWatch> watch(new SeatWatch(shared, queue));
    // The reader only hands each notice to the queue; the action never runs on the bus thread.
    watch->watcher_ = platform::LogindSeatWatcher::start(busAddress, [shared, queue] {
        queue->async([shared] {
            if (shared->running.load() && shared->onChange)
                shared->onChange();
        });
    });
    if (!watch->watcher_)
        return nullptr;
    return watch;
}

SeatWatch::SeatWatch(std::shared_ptr<Shared> shared, std::shared_ptr<platform::DispatchQueue> queue)
    : shared_(std::move(shared)), queue_(std::move(queue)) {}

SeatWatch::~SeatWatch() {
    stop();
}

void SeatWatch::stop() {
    shared_->running.store(false);
    if (watcher_)
        watcher_->stop();
    // A notice already running finishes before stop returns, unless stop is called from it.
    if (queue_->isCurrent())
        return;
    try {
        queue_->sync([] {});
    } catch (const platform::DispatchError&) {
        // The queues were shut down: nothing of this watch can run any more.
    }
}

}  // namespace ferrovel
