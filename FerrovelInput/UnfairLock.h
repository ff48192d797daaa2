#pragma once
#include <sched.h>
#include <atomic>

namespace ferrovel {

// A small non-recursive spin lock for state the tap thread touches: it never puts the thread to
// sleep, and is held only for a few loads and stores. Meets the Lockable requirements.
class UnfairLock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            while (flag_.test(std::memory_order_relaxed))
                sched_yield();
        }
    }
    bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace ferrovel
