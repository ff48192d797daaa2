/*
 * Runs submitted work on a fixed set of threads that take it from one shared queue, first in,
 * first out.
 */
#include "FerrovelDriveLegacySpike/RPC/RPCWorkers.h"

namespace ferrovel {

// Starts at least one thread: with 0, submitted work would never run.
RPCWorkers::RPCWorkers(size_t threads) {
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i)
        threads_.emplace_back([this] { run(); });
}

RPCWorkers::~RPCWorkers() {
    stop();
}

bool RPCWorkers::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that stop takes, so nothing is queued once stopping_ is set.
        if (stopping_)
            return false;
        work_.push_back(std::move(work));
    }
    available_.notify_one();
    return true;
}

// Must not be called from a worker, which would then join itself.
void RPCWorkers::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    available_.notify_all();
    for (auto& t : threads_)
        t.join();
    std::lock_guard lock(mutex_);
    dropped.swap(work_);  // released outside the threads, after they are gone
}

void RPCWorkers::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            // Tested before the queue, so waiting work is left behind rather than finished.
            if (stopping_)
                return;
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

}  // namespace ferrovel
