#pragma once
// How callbacks from other threads (the system's notice threads, a session's queue) reach the app
// model: a call runs only while the handle is open, and closing it waits for the calls under way. The
// model closes it first thing at shutdown, so no call starts once its members begin to go and none
// is still running in them when they do; the call itself runs with no lock held.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ferrovel {

class AnyThreadCalls {
public:
    // Runs the call unless the handle is closed; false when it did not run.
    template <typename Call>
    bool run(Call&& call) {
        if (!enter())
            return false;
        struct Leave {
            AnyThreadCalls& calls;
            ~Leave() { calls.leave(); }
        } leave{*this};
        std::forward<Call>(call)();
        return true;
    }

    // No call starts after this; returns once every call under way has ended, except one running on
    // the closing thread itself (a call that quits the model), which would otherwise wait for itself.
    void close();
    bool isOpen() const;

private:
    bool enter();
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool closed_ = false;
    // The thread of each call under way.
    std::vector<std::thread::id> running_;
};

}  // namespace ferrovel
