/*
 * Checks how values submitted from several threads reach a handler in batches on the main queue,
 * and how teardown work finds its way to the main thread. The manual queue factory holds posted
 * blocks until runUntilIdle, so a test can count them and decide when delivery happens; the two
 * live tests use real threads instead. Handlers write into locals captured by reference, which are
 * read after the queue has run or the threads have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/Support/MainActorBurstCoalescer.h"
#include "FerrovelApp/Support/MainActorTeardown.h"
#include "FerrovelApp/Support/MainActorTurnCoalescer.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using ferrovel::testsupport::waitFor;

namespace {

using Statuses = MainActorTurnCoalescer<std::string, int>;

TEST(MainActorCoalescer, KeepsTheLastValuePerKeyInOneHopPerTurn) {
    platform::ManualDispatchQueueFactory queues;
    std::vector<std::map<std::string, int>> batches;
    auto coalescer = Statuses::make(
        queues.mainQueue(), [&](Statuses::Batch batch) { batches.emplace_back(batch.begin(), batch.end()); });
    // The value comes first and the key second, the reverse of the template arguments. The three
    // values for mac-a replace one another, so 3 is left of 1, 2, 3, while mac-b keeps its 7.
    coalescer->submit(1, "mac-a");
    coalescer->submit(2, "mac-a");
    coalescer->submit(3, "mac-a");
    coalescer->submit(7, "mac-b");
    EXPECT_EQ(queues.pendingTaskCount(), 1u) << "one block per batch";
    queues.runUntilIdle();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::map<std::string, int>{{"mac-a", 3}, {"mac-b", 7}}));

    // After delivery the next submit arms a new batch with one new block.
    coalescer->submit(4, "mac-a");
    EXPECT_EQ(queues.pendingTaskCount(), 1u);
    queues.runUntilIdle();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::map<std::string, int>{{"mac-a", 4}}));
}

// Delivered now, a batch is handed once: the block already queued for it hands nothing, and nothing
// is handed when nothing is pending.
TEST(MainActorCoalescer, ABatchDeliveredNowIsNotHandedAgainByItsQueuedBlock) {
    platform::ManualDispatchQueueFactory queues;
    std::vector<std::map<std::string, int>> batches;
    auto coalescer = Statuses::make(
        queues.mainQueue(), [&](Statuses::Batch batch) { batches.emplace_back(batch.begin(), batch.end()); });
    // Nothing has been submitted: a handler called with an empty batch would still add an entry to
    // batches and fail the next line.
    coalescer->deliverNow();
    EXPECT_TRUE(batches.empty());
    coalescer->submit(1, "mac-a");
    coalescer->deliverNow();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::map<std::string, int>{{"mac-a", 1}}));
    queues.runUntilIdle();
    EXPECT_EQ(batches.size(), 1u);
    // The next submit arms a batch of its own.
    coalescer->submit(2, "mac-b");
    // The spent block has left the queue, so this 1 is a new block. A coalescer that still thought
    // itself armed after deliverNow would post none and strand the value.
    EXPECT_EQ(queues.pendingTaskCount(), 1u);
    queues.runUntilIdle();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::map<std::string, int>{{"mac-b", 2}}));
}

TEST(MainActorCoalescer, BurstKeepsEveryElementInLockOrder) {
    platform::ManualDispatchQueueFactory queues;
    std::vector<std::vector<int>> batches;
    auto coalescer = MainActorBurstCoalescer<int>::make(queues.mainQueue(),
                                                        [&](std::vector<int> b) { batches.push_back(b); });
    // Two threads, joined before the main queue runs; the order is the order they took the lock.
    std::thread first([&] {
        for (int v : {1, 2, 3})
            coalescer->submit(v);
    });
    // Joining the first thread before the second starts fixes the order of the submits, so the
    // expected vector can be exact.
    first.join();
    std::thread secondOne([&] {
        for (int v : {4, 5})
            coalescer->submit(v);
    });
    secondOne.join();
    EXPECT_EQ(queues.pendingTaskCount(), 1u);
    queues.runUntilIdle();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(MainActorCoalescer, ASubmitFromTheHandlerArrivesInTheNextBatch) {
    platform::ManualDispatchQueueFactory queues;
    std::vector<std::vector<int>> batches;
    // Declared before it is assigned because the handler submits to it. The capture by reference
    // also keeps the handler from owning its own coalescer.
    std::shared_ptr<MainActorBurstCoalescer<int>> coalescer;
    coalescer = MainActorBurstCoalescer<int>::make(queues.mainQueue(), [&](std::vector<int> b) {
        // batches is empty during the first call alone, so 99 is submitted once; otherwise each
        // delivery would arm another and runUntilIdle would not run dry.
        if (batches.empty())
            coalescer->submit(99);
        batches.push_back(b);
    });
    coalescer->submit(1);
    queues.runUntilIdle();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], std::vector<int>{1});
    EXPECT_EQ(batches[1], std::vector<int>{99});
}

TEST(MainActorCoalescer, AReleasedCoalescerDeliversNothing) {
    platform::ManualDispatchQueueFactory queues;
    int calls = 0;
    auto turn = Statuses::make(queues.mainQueue(), [&](Statuses::Batch) { ++calls; });
    auto burst = MainActorBurstCoalescer<int>::make(queues.mainQueue(), [&](std::vector<int>) { ++calls; });
    turn->submit(1, "mac-a");
    burst->submit(1);
    turn.reset();
    burst.reset();
    // Letting go of the coalescers does not take their two blocks off the queue. The blocks still
    // run and must do so without reaching a handler.
    EXPECT_EQ(queues.pendingTaskCount(), 2u);
    queues.runUntilIdle();
    EXPECT_EQ(calls, 0);
}

// Four threads submitting 10,000 values each through the live main queue: none lost, every batch
// handled on the main thread.
TEST(MainActorCoalescerLive, LosesNothingAndDeliversOnlyOnTheMainThread) {
    platform::LiveDispatchQueueFactory queues(2);
    std::thread::id mainThread;
    std::atomic<bool> offMain{false};
    // A plain size_t is enough, as the handler adds to it on one thread and the test reads it
    // after joining that thread.
    size_t received = 0;  // main thread only
    std::map<int, int> lastPerKey;
    auto burst = MainActorBurstCoalescer<int>::make(queues.mainQueue(), [&](std::vector<int> batch) {
        if (std::this_thread::get_id() != mainThread)
            offMain = true;
        received += batch.size();
    });
    auto turn = MainActorTurnCoalescer<int, int>::make(
        queues.mainQueue(), [&](MainActorTurnCoalescer<int, int>::Batch b) {
            if (std::this_thread::get_id() != mainThread)
                offMain = true;
            // A key can turn up in many batches. A new entry starts at 0, below the first
            // submitted 1, and the maximum reaches 10,000 if the last value of that key's thread
            // arrived.
            for (const auto& [key, value] : b)
                lastPerKey[key] = std::max(lastPerKey[key], value);
        });
    constexpr int threads = 4, perThread = 10'000;
    std::atomic<int> finished{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 1; i <= perThread; ++i) {
                burst->submit(i);
                turn->submit(i, t);
            }
            // The thread that brings the counter to 4 posts the stop, so by then the submit loops
            // of all four have ended.
            if (++finished == threads)
                // Behind every delivery block queued so far.
                queues.mainQueue()->async([&] { queues.mainQueue()->async([&] { queues.stopMainLoop(); }); });
        });
    // The id is stored before the loop starts, so handlers compare against a value already set.
    // Blocks posted earlier wait in the queue.
    std::thread main([&] {
        mainThread = std::this_thread::get_id();
        queues.runMainLoop();
    });
    for (auto& s : submitters)
        s.join();
    main.join();
    EXPECT_FALSE(offMain.load());
    EXPECT_EQ(received, size_t(threads * perThread));
    EXPECT_EQ(lastPerKey,
              (std::map<int, int>{{0, perThread}, {1, perThread}, {2, perThread}, {3, perThread}}));
    queues.shutDown();
}

TEST(MainActorTeardown, RunsAtOnceOnTheMainThreadAndPostsFromElsewhere) {
    platform::ManualDispatchQueueFactory queues;
    bool ran = false;
    runMainActorTeardown(queues, [&] { ran = true; });
    EXPECT_TRUE(ran) << "on the test's thread, the manual factory's main thread";

    std::atomic<bool> ranElsewhere{false};
    std::thread other([&] { runMainActorTeardown(queues, [&] { ranElsewhere = true; }); });
    other.join();
    EXPECT_FALSE(ranElsewhere.load()) << "returned without running it";
    // The first teardown ran inside its call and left nothing behind, so the one waiting block is
    // the other thread's.
    EXPECT_EQ(queues.pendingTaskCount(), 1u);
    queues.runUntilIdle();
    EXPECT_TRUE(ranElsewhere.load());
}

TEST(MainActorTeardownLive, TheThreadDrivingTheMainQueueIsTheMainThread) {
    platform::LiveDispatchQueueFactory queues(1);
    EXPECT_FALSE(queues.isMainThread()) << "nobody drives the main queue yet";
    std::atomic<bool> inline_{false};
    std::atomic<std::thread::id> ranOn{};
    // Called from within a main queue block, the teardown has to finish before it returns; copying
    // done straight afterwards shows that it did.
    queues.mainQueue()->async([&] {
        bool done = false;
        runMainActorTeardown(queues, [&] { done = true; });
        inline_ = done;
    });
    EXPECT_EQ(queues.drainMainQueue(), 1u);
    EXPECT_TRUE(inline_.load());
    EXPECT_TRUE(queues.isMainThread()) << "still the main thread between drains";

    // From a pool queue the work is posted and runs where the main queue is drained.
    std::atomic<bool> returned{false};
    queues.makeQueue("teardown.test")->async([&] {
        runMainActorTeardown(queues, [&] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    // The empty id checked next proves something only once the call has returned on the pool
    // thread.
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    EXPECT_EQ(ranOn.load(), std::thread::id{});
    EXPECT_EQ(queues.drainMainQueue(), 1u);
    EXPECT_EQ(ranOn.load(), std::this_thread::get_id());
    queues.shutDown();
}

}  // namespace
