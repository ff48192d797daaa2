/*
 * Runs added operations on up to a fixed number of threads, which are started on demand and share
 * one Core. Adding work either starts a thread or wakes a waiting one, and each thread takes tasks
 * from the front of a common list, running them with the lock released. Destruction sets a stop
 * flag, but threads exit only once that list is empty.
 */
#include "platform/Dispatch/OperationQueue.h"

#include <pthread.h>

#include <stdexcept>

#include "platform/Dispatch/ThreadReaper.h"

namespace ferrovel::platform {

namespace {
// Set once by each worker thread and compared by address only, never dereferenced.
thread_local const void* currentCore = nullptr;
}

std::shared_ptr<OperationQueue> OperationQueue::make(std::string label, size_t width) {
    return std::make_shared<OperationQueue>(std::move(label), width);
}

OperationQueue::OperationQueue(std::string label, size_t width) : label_(std::move(label)), width_(width) {
    if (width_ == 0)
        throw std::invalid_argument("an operation queue runs at least one operation at a time");
}

OperationQueue::~OperationQueue() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(core_->lock);
        core_->stopping = true;
        // Taken out under the lock but joined without it, because the workers need the lock to
        // finish.
        threads.swap(core_->threads);
    }
    core_->wake.notify_all();
    for (auto& thread : threads) {
        // The last reference can go inside an operation, and a thread cannot join itself.
        if (thread.get_id() == std::this_thread::get_id())
            detail::ThreadReaper::process().adopt(std::move(thread));
        else
            thread.join();
    }
}

void OperationQueue::addOperation(DispatchTask task) {
    if (!task)
        return;
    bool started = false;
    {
        std::lock_guard lock(core_->lock);
        if (core_->stopping)
            return;
        core_->pending.push_back(std::move(task));
        // A woken thread still counts as idle until it retakes the lock, so idle is compared with
        // the backlog. With one idle thread and two tasks pending, a second thread starts if the
        // width allows.
        if (core_->idle < core_->pending.size() && core_->threads.size() < width_) {
            // Linux limits thread names to 15 characters plus the terminator and rejects longer
            // ones.
            core_->threads.emplace_back(run, core_, label_.substr(0, 15));
            started = true;
        }
    }
    if (!started)
        core_->wake.notify_one();
}

bool OperationQueue::isCurrent() const {
    return currentCore == core_.get();
}

void OperationQueue::run(std::shared_ptr<Core> core, std::string name) {
    pthread_setname_np(pthread_self(), name.c_str());
    currentCore = core.get();
    std::unique_lock lock(core->lock);
    for (;;) {
        ++core->idle;
        core->wake.wait(lock, [&] { return core->stopping || !core->pending.empty(); });
        --core->idle;
        if (core->pending.empty())
            return;  // stopping, and nothing is left to run
        DispatchTask task = std::move(core->pending.front());
        core->pending.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it captured goes before the lock is taken again
        lock.lock();
    }
}

}  // namespace ferrovel::platform
