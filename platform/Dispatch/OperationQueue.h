#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::platform {

// A named queue that runs up to a fixed number of operations at the same time, each on a thread of
// its own; operations may block (a file write waiting for its bytes) without holding up any serial
// queue. Threads start on first use, up to the width, and stay until the queue goes: its destruction
// waits for every operation already added and joins them. Any thread may add work.
class OperationQueue {
public:
    // width: the most operations that run at once; 1 makes it serial.
    static std::shared_ptr<OperationQueue> make(std::string label, size_t width);
    OperationQueue(std::string label, size_t width);
    // Runs what was added, then joins its threads (a thread that lets go of the queue itself is handed
    // to the process's reaper instead).
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& label() const { return label_; }
    size_t width() const { return width_; }
    // Runs the task on one of the queue's threads, in the order added when the queue is serial.
    void addOperation(DispatchTask task);
    // True while the calling thread runs an operation of this queue.
    bool isCurrent() const;

private:
    // What the threads share; a thread that outlives the queue (it let go of it) keeps this alive.
    struct Core {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<DispatchTask> pending;
        std::vector<std::thread> threads;
        size_t idle = 0;
        bool stopping = false;
    };
    static void run(std::shared_ptr<Core> core, std::string name);

    const std::string label_;
    const size_t width_;
    const std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace ferrovel::platform
