#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// The one serial queue on which every read of another program's selection runs, so that a slow
// program delays only later reads, never the main thread. Continuations return to the main queue.
class SelectionAXReadQueue {
public:
    static constexpr const char* label = "app.ferrovel.select-to-copy.ax-read";

    explicit SelectionAXReadQueue(platform::DispatchQueueFactory& queues);

    void enqueue(platform::DispatchTask work);
    // Runs work on the queue, then then() on the main queue.
    void perform(platform::DispatchTask work, platform::DispatchTask then);
    // When its turn comes: a cancelled ticket gives the superseded read without calling readWork;
    // otherwise readWork's read. completion gets it on the main queue.
    void read(std::shared_ptr<SelectionReadTicket> ticket, std::function<SelectionAXRead()> readWork,
              std::function<void(SelectionAXRead)> completion);
    // Blocks until everything queued so far has run, or timeout has passed. Not from the queue.
    void drain(std::chrono::milliseconds timeout);

private:
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::DispatchQueue> main_;
};

}  // namespace ferrovel
