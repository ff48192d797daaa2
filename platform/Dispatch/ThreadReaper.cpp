#include "platform/Dispatch/ThreadReaper.h"

#include <cstdlib>
#include <memory>

namespace ferrovel::platform::detail {

ThreadReaper& ThreadReaper::process() {
    // Never destroyed: a thread may still hand itself over while the exit handlers run, and it must
    // find a live reaper rather than a destroyed one. Its exit step is registered on first use, so it
    // runs before the exit handlers of the libraries initialised by then (OpenSSL's among them).
    static ThreadReaper* reaper = [] {
        auto* made = new ThreadReaper;
        std::atexit([] { process().joinAll(); });
        return made;
    }();
    return *reaper;
}

ThreadReaper::~ThreadReaper() { joinAll(); }

void ThreadReaper::joinAll() {
    std::thread own;
    {
        std::lock_guard g(lock_);
        stopping_ = true;
        own = std::move(thread_);
    }
    wake_.notify_all();
    if (own.joinable()) own.join();
    // Nothing started the reaper's thread, or a hand-off raced with stopping: join here.
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard g(lock_);
        rest.swap(pending_);
    }
    for (auto& join : rest) join();
}

void ThreadReaper::adopt(std::thread thread) {
    if (!thread.joinable()) return;
    auto held = std::make_shared<std::thread>(std::move(thread));
    hand([held] { held->join(); });
}

void ThreadReaper::adopt(pthread_t thread) {
    hand([thread] { pthread_join(thread, nullptr); });
}

size_t ThreadReaper::joinedCount() const {
    std::lock_guard g(lock_);
    return joined_;
}

void ThreadReaper::hand(std::function<void()> join) {
    {
        std::lock_guard g(lock_);
        pending_.push_back(std::move(join));
        if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void ThreadReaper::run() {
    // Named, so a program checking which threads are left at its end can tell this one apart.
    pthread_setname_np(pthread_self(), threadName);
    std::unique_lock l(lock_);
    for (;;) {
        wake_.wait(l, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;
        auto join = std::move(pending_.front());
        pending_.pop_front();
        // Joining can take as long as the thread's last work: never under the lock.
        l.unlock();
        join();
        l.lock();
        ++joined_;
    }
}

}  // namespace ferrovel::platform::detail
