#pragma once
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrovel::platform::detail {

// Joins threads whose last owner let go on the thread itself, where joining would wait forever.
// Such a thread is handed here instead of being detached: the reaper's own thread joins it as soon
// as it ends, and destroying the reaper joins everything handed to it and then its own thread. So
// the process's reaper, which joins among the exit handlers, leaves nothing it was handed running.
class ThreadReaper {
public:
    // The name of the reaper's own thread.
    static constexpr const char* threadName = "ferrovel.reaper";

    ThreadReaper() = default;
    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;
    ~ThreadReaper();

    // The reaper that lives until the process exits; made on first use, so it is destroyed before
    // the exit handlers of the libraries already initialised by then (OpenSSL's among them).
    static ThreadReaper& process();

    // Takes the thread and joins it later; a thread that is not joinable is ignored.
    void adopt(std::thread thread);
    // The same for a thread made with pthread_create and not detached.
    void adopt(pthread_t thread);

    // How many handed threads have been joined so far.
    size_t joinedCount() const;

private:
    // Stops taking new work, joins the reaper's thread and then everything still handed to it.
    void joinAll();
    void hand(std::function<void()> join);
    void run();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    size_t joined_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ferrovel::platform::detail
