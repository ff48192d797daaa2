#include "platform/CoreGraphics/RunLoop.h"

#include <thread>

namespace ferrovel::platform {

std::shared_ptr<RunLoop> RunLoop::current() {
    thread_local std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
    return loop;
}

void RunLoop::perform(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake_.notify_all();
}

void RunLoop::performAfter(uint64_t delayNanos, std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        timed_.emplace(Clock::now() + std::chrono::nanoseconds(delayNanos), std::move(block));
    }
    wake_.notify_all();
}

void RunLoop::run() {
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    while (!stopped_) {
        // Blocks already queued run before a timer that fell due meanwhile, so a late start does not
        // reorder them; blocks queued while these run wait for the next round, so timers are not starved.
        for (auto round = blocks_.size(); round > 0 && !blocks_.empty() && !stopped_; --round) {
            auto block = std::move(blocks_.front());
            blocks_.pop_front();
            lock.unlock();
            block();
            lock.lock();
        }
        if (stopped_)
            break;
        if (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
            auto block = std::move(timed_.begin()->second);
            timed_.erase(timed_.begin());
            lock.unlock();
            block();
            lock.lock();
            continue;
        }
        if (!blocks_.empty())
            continue;
        if (timed_.empty())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, timed_.begin()->first);
    }
    runner_ = std::thread::id();
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool RunLoop::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool RunLoop::isCurrent() const {
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

}  // namespace ferrovel::platform
