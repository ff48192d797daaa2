#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ferrovel::platform {

// The run loop of one thread: blocks and timed blocks performed in order on the thread that runs
// it. A tap delivers its events through the run loop of the thread it was added to.
class RunLoop {
public:
    // The run loop of the calling thread, made on first use.
    static std::shared_ptr<RunLoop> current();

    // Runs block on the loop's thread, after the blocks already waiting. Safe from any thread.
    void perform(std::function<void()> block);
    // Runs block on the loop's thread once delayNanos have passed.
    void performAfter(uint64_t delayNanos, std::function<void()> block);
    // Runs blocks until stop() is called. Returns at once when the loop was already stopped, so a
    // stop that races ahead of run is not lost.
    void run();
    // Ends run(); blocks still waiting are dropped when the loop is released.
    void stop();
    bool isStopped() const;
    // True on the thread that is inside run().
    bool isCurrent() const;

private:
    using Clock = std::chrono::steady_clock;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> blocks_;
    std::multimap<Clock::time_point, std::function<void()>> timed_;
    bool stopped_ = false;
    std::thread::id runner_;
};

}  // namespace ferrovel::platform
