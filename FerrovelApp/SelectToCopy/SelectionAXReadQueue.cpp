#include "FerrovelApp/SelectToCopy/SelectionAXReadQueue.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace ferrovel {

SelectionAXReadQueue::SelectionAXReadQueue(platform::DispatchQueueFactory& queues)
    : queue_(queues.makeQueue(label)), main_(queues.mainQueue()) {}

void SelectionAXReadQueue::enqueue(platform::DispatchTask work) {
    queue_->async(std::move(work));
}

void SelectionAXReadQueue::perform(platform::DispatchTask work, platform::DispatchTask then) {
    queue_->async([work = std::move(work), then = std::move(then), main = main_]() mutable {
        work();
        main->async(std::move(then));
    });
}

void SelectionAXReadQueue::read(std::shared_ptr<SelectionReadTicket> ticket,
                                std::function<SelectionAXRead()> readWork,
                                std::function<void(SelectionAXRead)> completion) {
    queue_->async([ticket = std::move(ticket), readWork = std::move(readWork),
                   completion = std::move(completion), main = main_]() mutable {
        SelectionAXRead result = ticket && ticket->isCancelled() ? SelectionAXRead::superseded : readWork();
        main->async([completion = std::move(completion), result = std::move(result)] { completion(result); });
    });
}

void SelectionAXReadQueue::drain(std::chrono::milliseconds timeout) {
    struct Signal {
        std::mutex lock;
        std::condition_variable reached;
        bool done = false;
    };
    auto signal = std::make_shared<Signal>();
    queue_->async([signal] {
        std::lock_guard guard(signal->lock);
        signal->done = true;
        signal->reached.notify_all();
    });
    std::unique_lock guard(signal->lock);
    signal->reached.wait_for(guard, timeout, [&] { return signal->done; });
}

}  // namespace ferrovel
