#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ferrovel::testsupport {

// How long a test waits for work that crosses threads or sockets to settle.
inline constexpr std::chrono::milliseconds settleBound{10'000};

// State that callbacks change under mutex() and announce with notify(); a test waits, bounded,
// until a predicate over it holds. The predicate is checked under the lock at every notify and
// every 10 ms, so a change made without notify is still seen.
class Condition {
public:
    template <typename P>
    bool waitFor(P predicate, std::chrono::milliseconds limit = settleBound) {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!predicate()) {
            if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(10))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return predicate();
        }
        return true;
    }
    // Notifies under the lock: a waiter may destroy the condition as soon as it sees the change.
    void notify() {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }
    // Runs the change under the lock, then notifies.
    template <typename F>
    void change(F&& apply) {
        std::lock_guard lock(mutex_);
        apply();
        cv_.notify_all();
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace ferrovel::testsupport
