// The life-cycle lock's promise: a callback asked for under it runs only once the asking thread has let
// go of it entirely, in the order asked, and never while any thread holds it on the caller's behalf.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelNet/Support/CallbackDeferringLock.h"

namespace ferrovel {
namespace {

// The probe needs its own thread because the lock can be taken again by the thread that already
// holds it, so a try_lock from the caller would succeed even while held. The join comes before the
// read of taken, which is why a plain bool is enough.
bool freeForAnotherThread(CallbackDeferringLock& lock) {
    bool taken = false;
    std::thread probe([&] {
        taken = lock.try_lock();
        if (taken)
            lock.unlock();
    });
    probe.join();
    return taken;
}

TEST(CallbackDeferringLock, HeldBackCallsRunAfterTheOutermostReleaseInOrderAndFree) {
    CallbackDeferringLock lock;
    std::vector<std::string> seen;
    std::vector<bool> freeWhenRun;
    auto record = [&](std::string name) {
        // The name is copied since the parameter is gone by the time a held-back call runs; the
        // lock and both vectors are referenced and must outlive the call.
        return [&, name] {
            seen.push_back(name);
            // Evaluated inside the call, so it captures the lock's state at delivery, not at the
            // time of asking.
            freeWhenRun.push_back(!lock.heldByThisThread() && freeForAnotherThread(lock));
        };
    };

    lock.callAfterRelease(record("unheld"));
    EXPECT_EQ(seen, std::vector<std::string>{"unheld"}) << "without the lock a call runs at once";
    seen.clear();
    freeWhenRun.clear();

    {
        std::lock_guard outer(lock);
        lock.callAfterRelease(record("first"));
        {
            std::lock_guard inner(lock);
            lock.callAfterRelease(record("second"));
        }
        EXPECT_TRUE(seen.empty()) << "an inner release ran a held-back call";
        EXPECT_FALSE(freeForAnotherThread(lock));
        lock.callAfterRelease(record("third"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(freeWhenRun, (std::vector<bool>{true, true, true}));
}

TEST(CallbackDeferringLock, ACallThatTakesTheLockAgainIsDeliveredAfterItInTheSameRelease) {
    CallbackDeferringLock lock;
    std::vector<std::string> seen;
    {
        std::lock_guard held(lock);
        lock.callAfterRelease([&] {
            seen.push_back("outer");
            // Letting go of this guard must not deliver "nested" on the spot: "after" is already
            // waiting, so the order is outer, after, nested.
            std::lock_guard again(lock);
            lock.callAfterRelease([&] { seen.push_back("nested"); });
        });
        lock.callAfterRelease([&] { seen.push_back("after"); });
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "after", "nested"}));
}

TEST(CallbackDeferringLockThreads, CallsFromManyThreadsRunOnceEachInTheOrderTheLockWasHeld) {
    CallbackDeferringLock lock;
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::mutex orderMutex;
    std::vector<int> lockOrder;  // the sequence in which holders asked, under the lock
    std::vector<int> runOrder;   // the sequence in which the calls ran
    std::atomic<int> runningNow{0};
    std::atomic<bool> overlapped{false};
    int next = 0;  // guarded by lock

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                // Held for one iteration only, so each pass ends in an outermost release and the
                // workers can interleave.
                std::lock_guard held(lock);
                int ticket = next++;
                lockOrder.push_back(ticket);
                // The ticket is copied because it is local to the iteration and the call runs
                // after that scope's lock is released.
                lock.callAfterRelease([&, ticket] {
                    // fetch_add returns the earlier count, so anything but 0 means another call is
                    // still between its add and its sub.
                    if (runningNow.fetch_add(1) != 0)
                        overlapped = true;
                    {
                        // Calls run without the life-cycle lock, so runOrder needs a mutex of its
                        // own; an overlap then shows up in the flag instead of corrupting the
                        // vector.
                        std::lock_guard order(orderMutex);
                        runOrder.push_back(ticket);
                    }
                    runningNow.fetch_sub(1);
                });
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    // With the workers joined, all 4 * 500 = 2000 calls must have run, with none left waiting for
    // a later release.
    ASSERT_EQ(runOrder.size(), size_t(threads * perThread));
    EXPECT_EQ(runOrder, lockOrder);
    EXPECT_FALSE(overlapped) << "two held-back calls ran at the same time";
}

}  // namespace
}  // namespace ferrovel
