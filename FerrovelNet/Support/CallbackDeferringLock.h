#pragma once
// A recursive lock that holds back the callbacks its holder asks for until the holder's outermost
// release, so no owner callback ever runs under it (an owner that calls back into the manager, or
// takes a lock of its own, can never deadlock against a session thread). Held-back callbacks run in
// the order they were asked for, across threads too: whoever releases last with callbacks pending
// runs every pending one, including those other threads add meanwhile.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrovel {

class CallbackDeferringLock {
public:
    void lock() {
        mutex_.lock();
        enter();
    }
    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
        enter();
        return true;
    }
    void unlock() {
        if (--depth_ > 0) {
            mutex_.unlock();
            return;
        }
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        bool pending = !held_.empty();
        if (pending) {
            // Handed over before the release, so the delivery order is the order of the lock.
            std::lock_guard delivery(deliveryMutex_);
            for (auto& call : held_)
                delivery_.push_back(std::move(call));
        }
        held_.clear();
        mutex_.unlock();
        if (pending)
            deliver();
    }

    bool heldByThisThread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // Runs call now when this thread does not hold the lock, else after its outermost release.
    void callAfterRelease(std::function<void()> call) {
        if (!call)
            return;
        if (heldByThisThread()) {
            held_.push_back(std::move(call));
            return;
        }
        call();
    }

private:
    void enter() {
        if (depth_++ == 0)
            owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    void deliver() {
        std::unique_lock delivery(deliveryMutex_);
        // Another thread is delivering: it runs what was just handed over, in order.
        if (delivering_)
            return;
        delivering_ = true;
        while (!delivery_.empty()) {
            auto call = std::move(delivery_.front());
            delivery_.pop_front();
            delivery.unlock();
            try {
                call();
            } catch (...) {
                delivery.lock();
                delivering_ = false;
                throw;
            }
            delivery.lock();
        }
        delivering_ = false;
    }

    std::recursive_mutex mutex_;
    // Guarded by mutex_ (only the holder touches them).
    int depth_ = 0;
    std::deque<std::function<void()>> held_;
    std::atomic<std::thread::id> owner_{};

    std::mutex deliveryMutex_;
    std::deque<std::function<void()>> delivery_;
    bool delivering_ = false;
};

}  // namespace ferrovel
