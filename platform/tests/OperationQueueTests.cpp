/*
 * Exercises the operation queue with real threads: how many operations run together, the order a
 * width of one gives, and what happens when the last owner lets go. Operations are held at a gate
 * or awaited through a condition, so no test rests on a sleep of a guessed length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Dispatch/OperationQueue.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using ferrovel::platform::OperationQueue;

namespace {

// A gate operations wait at until the test opens it; counts who is waiting.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int waiting = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        // The predicate is checked under the mutex before blocking, so an operation that arrives
        // after release() passes straight through, as the fifth and sixth do in the width test.
        opened.wait(lock, [this] { return open; });
        --waiting;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    int waiters() {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

}  // namespace

TEST(OperationQueue, RunsUpToItsWidthAtOnce) {
    auto queue = OperationQueue::make("app.ferrovel.test-width", 4);
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i)
        queue->addOperation([&] {
            EXPECT_TRUE(queue->isCurrent());
            gate.pass();
            ++done;
        });
    ASSERT_TRUE(testsupport::waitFor([&] { return gate.waiters() == 4; }));
    EXPECT_EQ(done.load(), 0);  // two wait for a free thread
    EXPECT_FALSE(queue->isCurrent());
    gate.release();
    ASSERT_TRUE(testsupport::waitFor([&] { return done.load() == 6; }));
}

TEST(OperationQueue, AWidthOfOneRunsInOrderAndDestructionRunsWhatWasAdded) {
    std::vector<int> order;
    std::mutex mutex;
    {
        // The only owner ends with this scope. The vector is read after it without the mutex,
        // which holds only because destruction waits for all 50 operations.
        auto queue = OperationQueue::make("app.ferrovel.test-serial", 1);
        for (int i = 0; i < 50; ++i)
            queue->addOperation([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            });
    }
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_THROW(OperationQueue::make("app.ferrovel.test-none", 0), std::invalid_argument);
}

TEST(OperationQueue, MayBeLetGoOfByItsOwnOperation) {
    auto queue = OperationQueue::make("app.ferrovel.test-self", 2);
    std::weak_ptr<OperationQueue> weak = queue;
    std::atomic<bool> ran{false};
    // The owning pointer lives on the heap so that the operation can destroy it; the move leaves
    // no owner on the test's thread.
    auto* held = new std::shared_ptr<OperationQueue>(std::move(queue));
    (*held)->addOperation([held, &ran] {
        delete held;  // the last owner goes on the queue's own thread
        ran = true;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return ran.load() && weak.expired(); }));
}
