/*
 * Checks two kinds of dispatch queue behind one interface. The manual factory runs tasks on the
 * thread that drives it and keeps virtual time, so its tests compare exact orders and timestamps.
 * The live factory has a thread pool and a real clock, so its tests collect events in a Journal,
 * wait on it with a limit, and use a closing sync to be sure that earlier tasks have finished. The
 * last tests follow pool threads to the reaper that joins them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Log/Logger.h"
#include "testsupport/DispatchProbe.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using namespace std::chrono_literals;

namespace {

using ferrovel::nanoseconds::ms;

// A thread-safe record of events, with a bounded wait for a condition on it.
class Journal {
public:
    // Notifies under the lock: a waiter may destroy the journal as soon as it sees the entry.
    void add(std::string entry) {
        std::lock_guard g(lock_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    // Returns a copy, so the caller can compare or sort it without holding the lock.
    std::vector<std::string> entries() const {
        std::lock_guard g(lock_);
        return entries_;
    }
    // Returns false on timeout. More entries than asked for also satisfy it, so a test that needs
    // an exact number compares entries() afterwards.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, timeout, [&] { return entries_.size() >= count; });
    }

private:
    // Mutable so that the const readers can lock and wait.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

using Entries = std::vector<std::string>;

}  // namespace

// --- Manual queues: order ---------------------------------------------------------------------------

TEST(ManualDispatch, RunsTasksInPostingOrderWithinAndAcrossQueues) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("app.ferrovel.test.a");
    auto b = factory.makeQueue("app.ferrovel.test.b");
    Entries log;
    a->async([&] {
        log.push_back("a1");
        b->async([&] { log.push_back("b3"); });
        a->async([&] { log.push_back("a4"); });
    });
    b->async([&] { log.push_back("b1"); });
    a->async([&] { log.push_back("a2"); });
    factory.mainQueue()->async([&] { log.push_back("main"); });

    EXPECT_TRUE(log.empty()) << "nothing runs before the test drives the factory";
    EXPECT_EQ(factory.pendingTaskCount(), 4u);
    // Four tasks were posted from outside: a1, b1, a2 and main. Running a1 posts b3 and a4 behind
    // them, so the run counts six, and the order holds across queues.
    EXPECT_EQ(factory.runUntilIdle(), 6u);
    EXPECT_EQ(log, (Entries{"a1", "b1", "a2", "main", "b3", "a4"}));
    EXPECT_EQ(factory.pendingTaskCount(), 0u);
    EXPECT_EQ(factory.runUntilIdle(), 0u);
}

TEST(ManualDispatch, TellsItsObserverOfEachPostOnceTheTaskCanRun) {
    ManualDispatchQueueFactory factory;
    auto queue = factory.makeQueue("app.ferrovel.test.posted");
    std::atomic<int> told{0};
    std::atomic<size_t> runnableWhenTold{0};
    // The callback asks the factory for its count, so a post has to queue its task, and be ready
    // for such a call, before it tells the observer.
    factory.setOnPost([&] {
        runnableWhenTold = factory.pendingTaskCount();
        ++told;
    });
    std::thread poster([&] { queue->async([] {}); });
    poster.join();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(runnableWhenTold, 1u) << "told before the task could be run";
    factory.mainQueue()->async([&] { queue->async([] {}); });
    // The three are the poster thread's task, the main queue's task and the one that task posts.
    // Each was told once, which gives told = 3 as well.
    EXPECT_EQ(factory.runUntilIdle(), 3u);
    EXPECT_EQ(told, 3) << "a post from a running task is told too";
    // A null callback removes the observer, so the next post leaves the count at 3.
    factory.setOnPost(nullptr);
    queue->async([] {});
    EXPECT_EQ(told, 3);
}

TEST(ManualDispatch, IsCurrentOnlyInsideTheQueuesTasks) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    auto b = factory.makeQueue("b");
    std::vector<bool> seen;
    a->async([&] {
        seen.push_back(a->isCurrent());
        seen.push_back(b->isCurrent());
    });
    factory.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_FALSE(a->isCurrent());
    EXPECT_EQ(a->label(), "a");
}

TEST(ManualDispatch, SyncRunsEarlierWorkOfThatQueueFirst) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    auto b = factory.makeQueue("b");
    Entries log;
    b->async([&] { log.push_back("b1"); });
    a->async([&] { log.push_back("a1"); });
    a->async([&] { log.push_back("a2"); });
    // On a manual queue, sync does the work inside this call, with no need to drive the factory.
    // It first runs what is waiting on a, and leaves b1 alone although that was posted earliest.
    a->sync([&] {
        EXPECT_TRUE(a->isCurrent());
        log.push_back("sync");
    });
    EXPECT_EQ(log, (Entries{"a1", "a2", "sync"})) << "other queues keep their work";
    factory.runUntilIdle();
    EXPECT_EQ(log, (Entries{"a1", "a2", "sync", "b1"}));
}

TEST(ManualDispatch, SyncOntoARunningQueueThrows) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    auto b = factory.makeQueue("b");
    int caught = 0;
    a->async([&] {
        try {
            a->sync([] {});
        } catch (const DispatchError&) {
            ++caught;
        }
        // Through another queue back onto this one: still a deadlock on a real queue.
        b->sync([&] {
            // The task of a is still on the stack beneath this one, so a counts as current along
            // with b.
            EXPECT_TRUE(a->isCurrent());
            EXPECT_THROW(a->sync([] {}), DispatchError);
            ++caught;
        });
    });
    factory.runUntilIdle();
    // One count comes from the catch and one from reaching the end of the nested task, so 2 also
    // shows that the sync onto b really ran.
    EXPECT_EQ(caught, 2);
}

TEST(ManualDispatch, RefusesToBeDrivenFromInsideATask) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    bool refused = false;
    a->async([&] {
        try {
            // Caught inside the task, since an exception that left it would come out of
            // runUntilIdle instead of setting the flag.
            factory.advance(10);
        } catch (const DispatchError&) {
            refused = true;
        }
    });
    factory.runUntilIdle();
    EXPECT_TRUE(refused);
}

TEST(ManualDispatch, ATaskThatThrowsReachesTheTestAndLeavesTheRestQueued) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    Entries log;
    a->async([] { throw std::runtime_error("boom"); });
    a->async([&] { log.push_back("after"); });
    EXPECT_THROW(factory.runUntilIdle(), std::runtime_error);
    // The throwing task is already off the queue, so this run finds just the one behind it and
    // returns 1.
    EXPECT_EQ(factory.runUntilIdle(), 1u);
    EXPECT_EQ(log, (Entries{"after"}));
}

// --- Manual queues: virtual time --------------------------------------------------------------------

TEST(ManualDispatch, AsyncAfterFiresAtItsDeadlineInDeadlineThenSchedulingOrder) {
    // Virtual time starts at 1000, so a delay of 10 falls due at 1010.
    ManualDispatchQueueFactory factory(1000);
    auto clock = factory.manualClock();
    auto a = factory.makeQueue("a");
    auto b = factory.makeQueue("b");
    Entries log;
    auto stamp = [&](const std::string& name) { log.push_back(name + "@" + std::to_string(clock->uptimeNanos())); };
    a->asyncAfter(30, [&] { stamp("a30"); });
    b->asyncAfter(10, [&] {
        stamp("b10");
        a->async([&] { stamp("a-posted"); });
        b->asyncAfter(5, [&] { stamp("b15"); });
    });
    a->asyncAfter(10, [&] { stamp("a10"); });
    EXPECT_EQ(factory.nextDeadlineNanos(), 1010u);

    // Stops at 1009, one short of the first deadline: nothing runs, yet time has moved.
    EXPECT_EQ(factory.advance(9), 0u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(clock->uptimeNanos(), 1009u);

    factory.advance(100);
    // At 1010, b10 and a10 are both due and run in the order they were scheduled. What b10 posts
    // to a comes after a10, which was due already. The delay of 5 counts from the moment b10 runs,
    // giving 1015, and not from where the advance ends.
    EXPECT_EQ(log, (Entries{"b10@1010", "a10@1010", "a-posted@1010", "b15@1015", "a30@1030"}));
    // The clock ends at 1009 + 100, beyond the last deadline at 1030.
    EXPECT_EQ(clock->uptimeNanos(), 1109u);
    EXPECT_FALSE(factory.nextDeadlineNanos().has_value());
}

TEST(ManualDispatch, RunUntilIdleFiresWorkAlreadyDue) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    int ran = 0;
    a->asyncAfter(0, [&] { ++ran; });
    a->asyncAfter(50, [&] { ++ran; });
    // A delay of 0 counts as pending at once; the one of 50 does not count until its time has
    // come.
    EXPECT_EQ(factory.pendingTaskCount(), 1u);
    factory.runUntilIdle();
    EXPECT_EQ(ran, 1);
    factory.manualClock()->advance(50);  // the test moved time itself
    factory.runUntilIdle();
    EXPECT_EQ(ran, 2);
}

TEST(ManualDispatch, RepeatingTimerRearmsFromItsDueTimeAndCancelsFromItsHandler) {
    ManualDispatchQueueFactory factory;
    auto clock = factory.manualClock();
    auto q = factory.makeQueue("app.ferrovel.session.test");
    std::vector<uint64_t> firedAt;
    std::shared_ptr<DispatchTimer> timer;
    timer = q->makeTimer(5 * ms, 10 * ms, 1 * ms, [&] {
        firedAt.push_back(clock->uptimeNanos() / ms);
        // Work that takes virtual time must not push the next firing later.
        q->async([&] {});
        if (firedAt.size() == 4) {
            timer->cancel();
            timer->cancel();
        }
    });
    // 14 ms is one short of the second due time, 5 + 10 = 15, so there is a single firing.
    factory.advance(14 * ms);
    EXPECT_EQ(firedAt, (std::vector<uint64_t>{5}));
    // One long advance passes through each due time in turn, with the clock reading that time
    // while the handler runs: 15, 25, 35. The fourth firing cancels the timer, so the rest of the
    // 1000 ms brings none.
    factory.advance(1000 * ms);
    EXPECT_EQ(firedAt, (std::vector<uint64_t>{5, 15, 25, 35}));
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_FALSE(factory.nextDeadlineNanos().has_value());
    timer->cancel();  // again, from outside: harmless
}

TEST(ManualDispatch, OneShotTimerFiresOnceAndCancelStopsAFiringAlreadyQueued) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    auto b = factory.makeQueue("b");
    int oneShot = 0;
    int cancelledFires = 0;
    // An interval of 0 makes the timer fire once. Having fired does not mark it as cancelled, as
    // the check below shows.
    auto once = a->makeTimer(10, 0, 0, [&] { ++oneShot; });
    // Declared before the canceller, which captures it by reference and is scheduled before the
    // timer exists.
    std::shared_ptr<DispatchTimer> victim;
    // Both fall due at 20; the canceller was scheduled first, so it runs first and the victim's
    // firing, already on its queue, must not start.
    b->asyncAfter(20, [&] { victim->cancel(); });
    victim = a->makeTimer(20, 5, 0, [&] { ++cancelledFires; });
    factory.advance(100);
    EXPECT_EQ(oneShot, 1);
    EXPECT_FALSE(once->isCancelled());
    EXPECT_EQ(cancelledFires, 0);
    EXPECT_TRUE(victim->isCancelled());
}

TEST(ManualDispatch, DroppingTheTimerStopsItAndReleasesItsHandler) {
    ManualDispatchQueueFactory factory;
    auto a = factory.makeQueue("a");
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto timer = a->makeTimer(10, 10, 0, [held] { ++*held; });
    // From here the timer's handler holds the only strong reference, so the weak one tells when
    // the handler is freed.
    held.reset();
    factory.advance(25);
    // Advancing by 25 covers the firings at 10 and 20.
    EXPECT_EQ(*watch.lock(), 2);
    // The handle keeps the timer going. Dropping it without a cancel must free the handler at once
    // and take the deadline away.
    timer.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(factory.nextDeadlineNanos().has_value());
    EXPECT_EQ(factory.advance(100), 0u);
}

// --- Live queues ------------------------------------------------------------------------------------

TEST(LiveDispatch, TasksOfOneQueueNeverOverlapAndKeepEachPostersOrder) {
    LiveDispatchQueueFactory factory(4);
    auto q = factory.makeQueue("app.ferrovel.test.serial");
    constexpr int posters = 4;
    constexpr int perPoster = 500;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> seen(posters);  // only touched on q
    Journal done;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perPoster; ++i) {
                q->async([&, p, i] {
                    // fetch_add returns the value from before, so anything but 0 means that
                    // another task of this queue was still inside.
                    if (inFlight.fetch_add(1) != 0) overlapped = true;
                    if (!q->isCurrent()) overlapped = true;
                    seen[p].push_back(i);
                    inFlight.fetch_sub(1);
                    if (i == perPoster - 1) done.add("poster");
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(done.waitForCount(posters));
    // The last task adds its entry before it returns, so the Journal alone does not show that it
    // has ended.
    q->sync([] {});  // every task has finished once this returns
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(perPoster);
    for (int i = 0; i < perPoster; ++i) expected[i] = i;
    for (int p = 0; p < posters; ++p) EXPECT_EQ(seen[p], expected) << "poster " << p;
}

TEST(LiveDispatch, SyncWaitsForTheTaskAndDetectsSelfSync) {
    LiveDispatchQueueFactory factory(2);
    auto a = factory.makeQueue("a");
    auto b = factory.makeQueue("b");
    Entries log;  // only touched on a, or by the test after a sync onto a
    a->async([&] { log.push_back("first"); });
    a->sync([&] {
        EXPECT_TRUE(a->isCurrent());
        log.push_back("sync");
    });
    // Reading the log from this thread is in order because the sync returned after both tasks had
    // run.
    EXPECT_EQ(log, (Entries{"first", "sync"}));
    EXPECT_FALSE(a->isCurrent());

    int refused = 0;
    // Two refusals are expected: one for the direct sync, and one for the sync made from b, where
    // the task on a is still waiting underneath.
    a->sync([&] {
        try {
            a->sync([] {});
        } catch (const DispatchError&) {
            ++refused;
        }
        b->sync([&] {
            try {
                a->sync([] {});
            } catch (const DispatchError&) {
                ++refused;
            }
        });
    });
    EXPECT_EQ(refused, 2);
    // An exception from a sync task comes back to the caller, whereas one from an async task has
    // nobody to receive it and is logged.
    EXPECT_THROW(b->sync([] { throw std::runtime_error("from the task"); }), std::runtime_error);
}

TEST(LiveDispatch, ConcurrentSyncsOntoIdleQueuesCompleteWhateverThePoolSize) {
    // With a pool of one, the only pool thread is the one waiting in sync, so the target's work
    // has to be done on that very thread. That is also why both queues are expected to be current
    // inside it.
    for (size_t threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        LiveDispatchQueueFactory factory(threads);
        auto a = factory.makeQueue("a"), b = factory.makeQueue("b");
        auto c = factory.makeQueue("c"), d = factory.makeQueue("d");
        Journal entered, done;
        auto hop = [&](const std::shared_ptr<DispatchQueue>& from, const std::shared_ptr<DispatchQueue>& to,
                       std::string name) {
            from->async([&, from, to, name] {
                // With two threads, both tasks are inside before either syncs.
                entered.add(name);
                // The pool size doubles as the number of tasks to wait for: with 1 the task's own
                // entry is enough, with 2 it waits until the other hop is inside as well.
                entered.waitForCount(threads);
                bool bothCurrent = false;
                to->sync([&] { bothCurrent = to->isCurrent() && from->isCurrent(); });
                done.add(name + (bothCurrent ? "" : " (not current)"));
            });
        };
        hop(a, b, "a->b");
        hop(c, d, "c->d");
        ASSERT_TRUE(done.waitForCount(2, 10s));
        auto entries = done.entries();
        // The two hops may finish in either order, so the entries are sorted before they are
        // compared.
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (Entries{"a->b", "c->d"}));
    }
}

TEST(LiveDispatch, SyncKeepsTheTargetSerialAndInOrderWithItsAsyncWork) {
    LiveDispatchQueueFactory factory(2);
    auto q = factory.makeQueue("app.ferrovel.test.mixed");
    auto posterQueues = std::vector{factory.makeQueue("p0"), factory.makeQueue("p1")};
    constexpr int perPoster = 300;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> seen(4);  // only touched on q
    auto record = [&](int poster, int i) {
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        if (!q->isCurrent()) overlapped = true;
        seen[poster].push_back(i);
        inFlight.fetch_sub(1);
    };
    // Two plain threads and two pool tasks, each mixing async and sync onto q.
    auto poster = [&](int p) {
        for (int i = 0; i < perPoster; ++i) {
            // Calls 2, 5, 8 and so on are syncs, and each must run after the two asyncs the same
            // poster made before it. The last index, 299, is a sync too, so a poster that has
            // returned has left nothing of its own on the queue.
            if (i % 3 == 2)
                q->sync([&, p, i] { record(p, i); });
            else
                q->async([&, p, i] { record(p, i); });
        }
    };
    Journal done;
    // These two tasks can occupy both pool threads while they wait in sync, so work on q must get
    // done without a third.
    for (int p = 0; p < 2; ++p) posterQueues[p]->async([&, p] {
        poster(p);
        done.add("pool poster");
    });
    std::vector<std::thread> threads;
    for (int p = 2; p < 4; ++p) threads.emplace_back(poster, p);
    for (auto& t : threads) t.join();
    ASSERT_TRUE(done.waitForCount(2, 10s));
    q->sync([] {});
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(perPoster);
    for (int i = 0; i < perPoster; ++i) expected[i] = i;
    for (int p = 0; p < 4; ++p) EXPECT_EQ(seen[p], expected) << "poster " << p;
}

TEST(LiveDispatch, AsyncInlineWhenIdleRunsOnTheCallerOnlyWhenNothingElseHoldsOrAwaitsTheQueue) {
    // A pool of one makes the order certain: while its thread is held by one task, no other pool
    // work can run.
    LiveDispatchQueueFactory factory(1);
    auto q = factory.makeQueue("app.ferrovel.test.inline");
    auto other = factory.makeQueue("app.ferrovel.test.other");

    // Idle, from a thread that runs no queue: at once, here, as the queue's work.
    std::thread::id ranOn;
    bool current = false;
    q->asyncInlineWhenIdle([&] {
        ranOn = std::this_thread::get_id();
        current = q->isCurrent();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_FALSE(q->isCurrent());

    // Busy: queued behind the running task, run after it on the pool, in the order asked.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Journal order;
    q->async([&] {
        order.add("running");
        released.wait();
        order.add("first");
    });
    // Waits until the task is inside, so that the comparison below finds "running" and not an
    // empty list.
    ASSERT_TRUE(order.waitForCount(1));
    std::atomic<bool> ranHere{false};
    const auto caller = std::this_thread::get_id();
    q->asyncInlineWhenIdle([&] {
        ranHere = std::this_thread::get_id() == caller;
        order.add("second");
    });
    q->async([&] { order.add("third"); });
    EXPECT_EQ(order.entries(), (Entries{"running"})) << "the call returns without running anything";
    release.set_value();
    // The task on the pool adds two of the four entries, "running" and "first"; the inline call
    // and the later async add one each.
    ASSERT_TRUE(order.waitForCount(4));
    EXPECT_EQ(order.entries(), (Entries{"running", "first", "second", "third"}));
    EXPECT_FALSE(ranHere);

    // From a task of another queue: posted, never nested in that task (the one pool thread is busy
    // with it, so nothing of q can have run before the call returns).
    Journal nested;
    other->async([&] {
        bool ranInside = false;
        q->asyncInlineWhenIdle([&] {
            ranInside = other->isCurrent();
            nested.add(ranInside ? "nested" : "posted");
        });
        nested.add("returned");
    });
    ASSERT_TRUE(nested.waitForCount(2));
    // The work for q waits for the single pool thread, which is free only after the task of the
    // other queue has returned, so "returned" comes first.
    EXPECT_EQ(nested.entries(), (Entries{"returned", "posted"}));
}

TEST(LiveDispatch, AsyncInlineWhenIdleKeepsTheQueueSerialAndEachPostersOrder) {
    LiveDispatchQueueFactory factory(2);
    auto q = factory.makeQueue("app.ferrovel.test.inline-mixed");
    constexpr int posters = 4;
    constexpr int perPoster = 400;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> seen(posters);  // only touched on q
    auto record = [&](int poster, int i) {
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        if (!q->isCurrent()) overlapped = true;
        seen[poster].push_back(i);
        inFlight.fetch_sub(1);
    };
    // Plain threads mixing the three ways in: some calls find the queue idle, most do not.
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perPoster; ++i) {
                // Calls 3, 6 and so on come right after this poster's own sync, when it has
                // nothing waiting, so whether they run inline depends on what the other posters
                // are doing.
                if (i % 3 == 0)
                    q->asyncInlineWhenIdle([&, p, i] { record(p, i); });
                else if (i % 3 == 1)
                    q->async([&, p, i] { record(p, i); });
                else
                    q->sync([&, p, i] { record(p, i); });
            }
        });
    for (auto& t : threads) t.join();
    // The last index is 399, which takes the inline way and may have been queued behind another
    // poster's work. This sync waits for what is left.
    q->sync([] {});
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(perPoster);
    for (int i = 0; i < perPoster; ++i) expected[i] = i;
    for (int p = 0; p < posters; ++p) EXPECT_EQ(seen[p], expected) << "poster " << p;
}

TEST(LiveDispatch, ASyncCycleIsReportedNotDeadlocked) {
    LiveDispatchQueueFactory factory(2);
    auto a = factory.makeQueue("a"), b = factory.makeQueue("b"), c = factory.makeQueue("c");
    std::atomic<int> refused{0};
    // Does a sync that may be refused and counts the refusals. The message is checked too, so that
    // a DispatchError raised for some other reason does not pass for a detected cycle.
    auto attempt = [&](const std::shared_ptr<DispatchQueue>& to, const DispatchTask& work = [] {}) {
        try {
            to->sync(work);
        } catch (const DispatchError& e) {
            EXPECT_NE(std::string(e.what()).find("would deadlock"), std::string::npos) << e.what();
            ++refused;
        }
    };
    {
        SCOPED_TRACE("a onto b while b is onto a");
        Journal entered, done;
        auto onto = [&](const std::shared_ptr<DispatchQueue>& from, const std::shared_ptr<DispatchQueue>& to) {
            from->async([&, to] {
                entered.add("in");
                // Each task must hold its own queue before either one syncs; otherwise one could
                // finish before the other starts, and no cycle would form.
                entered.waitForCount(2);
                attempt(to);
                done.add("finished");
            });
        };
        onto(a, b);
        onto(b, a);
        ASSERT_TRUE(done.waitForCount(2, 10s));
        EXPECT_EQ(entered.entries().size(), 2u);
        EXPECT_EQ(refused.load(), 1) << "the second to wait closes the cycle; the first then completes";
    }
    {
        SCOPED_TRACE("a onto b onto c while c is onto a");
        // The counter is shared with the block above, which left it at 1.
        refused = 0;
        Journal holding, done;
        a->async([&] {
            // One thread now holds both a and b and goes on to wait for c, whose task waits for a.
            // The cycle therefore runs through a queue that is held two levels down.
            b->sync([&] {
                holding.add("a and b");
                holding.waitForCount(2);
                attempt(c);
            });
            done.add("a");
        });
        c->async([&] {
            holding.add("c");
            holding.waitForCount(2);
            attempt(a);
            done.add("c");
        });
        ASSERT_TRUE(done.waitForCount(2, 10s));
        // Which of the two is refused depends on which waits second, so just the total is checked.
        // The other one then completes, which lets both "a" and "c" arrive.
        EXPECT_EQ(refused.load(), 1);
    }
}

TEST(LiveDispatch, ATaskThatThrowsIsLoggedAndTheQueueGoesOn) {
    // Set up before the factory, so it is listening when the task throws and goes away after the
    // queues do.
    LogCapture capture;
    LiveDispatchQueueFactory factory(2);
    auto q = factory.makeQueue("app.ferrovel.test.throws");
    Journal log;
    q->async([] { throw std::runtime_error("broken invariant"); });
    q->async([&] { log.add("next"); });
    // The entry shows that the queue went on. As the queue is serial, it also shows that the
    // throwing task is over, so its log line can be looked for.
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_TRUE(capture.contains("fault [app.ferrovel.app:dispatch] task on queue app.ferrovel.test.throws threw: "
                                 "broken invariant"));
}

TEST(LiveDispatch, TimersFireRepeatedlyAndStopWhenCancelledFromTheirHandler) {
    LiveDispatchQueueFactory factory(2);
    auto q = factory.makeQueue("app.ferrovel.test.timer");
    auto clock = factory.clock();
    const uint64_t start = clock->uptimeNanos();
    Journal fires;
    std::shared_ptr<DispatchTimer> timer;
    // The first firing can come on a pool thread before the assignment to timer is complete. The
    // lock is held across makeTimer and taken again by the handler before it touches the pointer.
    std::mutex timerLock;
    std::atomic<int> count{0};
    std::atomic<bool> offQueue{false};
    {
        std::lock_guard g(timerLock);
        timer = q->makeTimer(2 * ms, 2 * ms, 0, [&] {
            if (!q->isCurrent()) offQueue = true;
            if (++count == 3) {
                std::lock_guard g(timerLock);
                timer->cancel();
            }
            fires.add("fire");
        });
    }
    ASSERT_TRUE(fires.waitForCount(3));
    // The third firing is due at 2 + 2 + 2 = 6 ms, and start was read before the timer was made,
    // so less than that would mean it fired early.
    EXPECT_GE(clock->uptimeNanos() - start, 6 * ms);
    // A later one-shot on the same queue: had the timer kept going it would have fired by then.
    Journal later;
    q->asyncAfter(20 * ms, [&] { later.add("later"); });
    ASSERT_TRUE(later.waitForCount(1));
    EXPECT_EQ(count.load(), 3);
    EXPECT_FALSE(offQueue);
    std::lock_guard g(timerLock);
    EXPECT_TRUE(timer->isCancelled());
    timer->cancel();
}

TEST(LiveDispatch, AsyncAfterWaitsAtLeastItsDelayAndKeepsDeadlineOrder) {
    LiveDispatchQueueFactory factory(2);
    auto q = factory.makeQueue("a");
    auto clock = factory.clock();
    Journal log;
    const uint64_t start = clock->uptimeNanos();
    std::atomic<uint64_t> firstAt{0};
    // Scheduled in the opposite order to their deadlines, so running in posting order would give
    // 30 before 10.
    q->asyncAfter(30 * ms, [&] { log.add("30"); });
    q->asyncAfter(10 * ms, [&] {
        firstAt = clock->uptimeNanos();
        log.add("10");
    });
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.entries(), (Entries{"10", "30"}));
    // Only a lower bound is checked, since a busy machine may run the task late but must not run
    // it early.
    EXPECT_GE(firstAt.load() - start, 10 * ms);
}

TEST(LiveDispatch, MainQueueRunsOnTheThreadThatDrivesIt) {
    LiveDispatchQueueFactory factory(2);
    auto main = factory.mainQueue();
    auto worker = factory.makeQueue("worker");
    const auto self = std::this_thread::get_id();
    Entries log;  // only touched on the main queue
    bool onThisThread = true;
    Journal finished;
    worker->async([&] {
        for (int i = 0; i < 3; ++i) {
            main->async([&, i] {
                onThisThread = onThisThread && std::this_thread::get_id() == self && main->isCurrent();
                log.push_back(std::to_string(i));
            });
        }
        // Blocks the worker until the main loop has run 0, 1 and 2 and then this task, so the stop
        // is posted once all four are in the log.
        main->sync([&] { log.push_back("sync"); });
        main->async([&] {
            factory.stopMainLoop();
            finished.add("stopped");
        });
    });
    // Should the loop never be told to stop, end it after a bounded wait instead of hanging.
    std::thread guard([&] {
        // Waits for the normal stop, and ends the loop itself only if that has not come within the
        // default 5 seconds.
        if (!finished.waitForCount(1)) factory.stopMainLoop();
    });
    factory.runMainLoop();
    guard.join();
    // Tells a normal stop from one forced by the guard, which adds no entry.
    ASSERT_EQ(finished.entries().size(), 1u);
    EXPECT_EQ(log, (Entries{"0", "1", "2", "sync"}));
    EXPECT_TRUE(onThisThread);
}

TEST(LiveDispatch, MainQueueCanBeDrivenByAnEventLoopThroughItsWakeup) {
    LiveDispatchQueueFactory factory(2);
    Journal wakes;
    // Called where the post is made, here the worker's thread and later this one, so it records
    // into a Journal instead of a plain vector.
    factory.setMainQueueWakeup([&] { wakes.add("wake"); });
    auto main = factory.mainQueue();
    Entries log;
    Journal posted;
    factory.makeQueue("worker")->async([&] {
        main->async([&] { log.push_back("one"); });
        main->async([&] {
            log.push_back("two");
            // A drain started from within a task of the main queue is refused, just as the manual
            // factory refuses to be driven from inside a task.
            EXPECT_THROW(factory.drainMainQueue(), DispatchError);
        });
        posted.add("posted");
    });
    ASSERT_TRUE(posted.waitForCount(1));
    // One wakeup for both: the drain it schedules runs them all.
    EXPECT_EQ(wakes.entries().size(), 1u);
    // Returns how many tasks it ran, here the two posted by the worker.
    EXPECT_EQ(factory.drainMainQueue(), 2u);
    EXPECT_EQ(log, (Entries{"one", "two"}));
    // Once a drain has begun, the next post wakes the loop again.
    main->async([&] { log.push_back("three"); });
    EXPECT_EQ(wakes.entries().size(), 2u);
    EXPECT_EQ(factory.drainMainQueue(), 1u);
    // wakes is declared after the factory and so is destroyed before it; the callback that refers
    // to it is taken out first.
    factory.setMainQueueWakeup(nullptr);
}

TEST(LiveDispatch, ShutdownDropsPendingAndLaterWorkAndReleasesWhatItHeld) {
    // Declared outside the block so that the queue and the timer outlive their factory, whose
    // destructor does the shutting down.
    std::shared_ptr<DispatchQueue> q;
    std::shared_ptr<DispatchTimer> timer;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    Journal blocked;
    {
        LiveDispatchQueueFactory factory(2);
        q = factory.makeQueue("a");
        auto other = factory.makeQueue("b");
        // Far-off work that captures its own queue: shutdown must still release it.
        q->asyncAfter(3'600'000 * ms, [q, held] {});
        timer = q->makeTimer(3'600'000 * ms, 0, 0, [q, held] {});
        factory.mainQueue()->async([held] {});
        // With the test's own reference gone, the int is kept alive only by the pending work, and
        // the weak pointer will tell whether that work was released.
        held.reset();
        // A pool thread blocked in sync on the main queue, which nobody runs: shutdown must not hang.
        other->async([&, main = factory.mainQueue()] {
            // Recorded before the sync, so the shutdown may start before the task waits or while
            // it is waiting. Both have to end in DispatchStopped.
            blocked.add("waiting");
            EXPECT_THROW(main->sync([] {}), DispatchStopped);
        });
        ASSERT_TRUE(blocked.waitForCount(1));
    }
    bool ran = false;
    // After the shutdown, async work is dropped without a word, but sync throws, because its
    // caller would otherwise believe that the task had run.
    q->async([&] { ran = true; });
    q->asyncAfter(0, [&] { ran = true; });
    EXPECT_THROW(q->sync([&] { ran = true; }), DispatchStopped);
    EXPECT_FALSE(ran);
    timer->cancel();
    timer.reset();
    q.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(LiveDispatch, ItsMakerShutsItDownWhileAComponentStillHoldsIt) {
    auto factory = std::make_shared<LiveDispatchQueueFactory>(2);
    // What a component handed the factory keeps, beyond its maker's own reference.
    std::shared_ptr<DispatchQueueFactory> component = factory;
    auto busy = factory->makeQueue("busy");
    // Serves just to find out when the pool has stopped taking work, which is the sign that the
    // shutdown is under way.
    auto probe = factory->makeQueue("probe");
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> released{false};
    std::atomic<bool> finished{false};
    busy->async([&] {
        started = true;
        // Let go only once the shutdown has stopped the pool, so it is under way while this runs.
        released = ferrovel::testsupport::waitFor([&] { return release.load(); });
        finished = true;
    });
    ASSERT_TRUE(ferrovel::testsupport::waitFor([&] { return started.load(); }));
    std::thread releaser([&] {
        // Holds the busy task back until the pool drops work, so shutDown is already running and
        // has a task to wait for. Both waits are bounded, so a shutdown that fails to stop the
        // pool shows as a failed check and not as a hang.
        ferrovel::testsupport::waitFor([&] { return ferrovel::testsupport::poolDropsWork(*probe); });
        release = true;
    });
    factory->shutDown();
    // Read before release is set here, so a shutDown that returned too early cannot be covered up
    // by the task finishing a moment later.
    const bool finishedFirst = finished.load();
    release = true;
    releaser.join();
    EXPECT_TRUE(finishedFirst) << "shutDown returned while a task of its pool still ran";
    EXPECT_TRUE(released.load()) << "the pool never stopped taking work";

    // The queues and the factory stay usable objects; what they are given is dropped.
    std::atomic<bool> ran{false};
    busy->async([&] { ran = true; });
    // A factory that has been shut down still hands out queues, and they behave like the older
    // ones: async, delayed and timer work is dropped, and sync throws.
    auto later = component->makeQueue("later");
    later->async([&] { ran = true; });
    later->asyncAfter(0, [&] { ran = true; });
    auto timer = later->makeTimer(0, 0, 0, [&] { ran = true; });
    EXPECT_THROW(later->sync([&] { ran = true; }), DispatchStopped);
    EXPECT_FALSE(ran.load());
    factory->shutDown();  // again: nothing left to do
    factory.reset();
    timer.reset();
    component.reset();  // the last holder: its destructor finds the pool stopped
}

// --- Threads are joined, never detached ---------------------------------------------------------------

namespace {
// Whether the calling thread is still joinable (true) or was detached (false).
bool callingThreadIsJoinable() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    // Starts as detached, so that a failed query reads as not joinable and makes the test fail
    // instead of pass.
    int state = PTHREAD_CREATE_DETACHED;
    pthread_attr_getdetachstate(&attr, &state);
    pthread_attr_destroy(&attr);
    return state == PTHREAD_CREATE_JOINABLE;
}

using ferrovel::testsupport::waitFor;
}  // namespace

TEST(ThreadReaper, DestroyingItJoinsEveryThreadItWasHanded) {
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    {
        detail::ThreadReaper reaper;
        // Both threads spin until go is set, so neither can have ended before the reaper starts to
        // be destroyed. The flag and the counter are declared outside the block because the
        // threads use them until they are joined.
        reaper.adopt(std::thread([&] {
            while (!go) std::this_thread::yield();
            ++finished;
        }));
        pthread_t raw;
        ASSERT_EQ(pthread_create(
                      &raw, nullptr,
                      [](void* context) -> void* {
                          // A lambda without captures converts to the plain function pointer that
                          // pthread_create takes, so its state travels through the void pointer.
                          // The new thread takes ownership of the pair and frees it on return.
                          std::unique_ptr<std::pair<std::atomic<bool>*, std::atomic<int>*>> state(
                              static_cast<std::pair<std::atomic<bool>*, std::atomic<int>*>*>(context));
                          while (!*state->first) std::this_thread::yield();
                          ++*state->second;
                          return nullptr;
                      },
                      new std::pair<std::atomic<bool>*, std::atomic<int>*>(&go, &finished)),
                  0);
        reaper.adopt(raw);
        reaper.adopt(std::thread());  // nothing to join: ignored
        EXPECT_EQ(finished.load(), 0);
        // Must come before the end of the block: the reaper's destructor waits for both threads,
        // and they wait for this flag.
        go = true;
    }
    EXPECT_EQ(finished.load(), 2) << "both threads ended before the reaper was gone";
}

TEST(ThreadReaper, JoinsAHandedThreadAsSoonAsItEnds) {
    detail::ThreadReaper reaper;
    std::atomic<bool> go{false};
    reaper.adopt(std::thread([&] {
        while (!go) std::this_thread::yield();
    }));
    EXPECT_EQ(reaper.joinedCount(), 0u);
    go = true;
    // The reaper is still alive here, so the count has to rise through its own work and not
    // through its destructor.
    EXPECT_TRUE(waitFor([&] { return reaper.joinedCount() == 1; }));
}

TEST(LiveDispatch, APoolThreadWhoseLastOwnerLetsGoInItsOwnTaskIsJoinedNotDetached) {
    for (size_t threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        // This reaper is shared by the whole process and may have joined threads for other tests,
        // so the check compares with the count from before and not with a fixed number.
        const size_t joinedBefore = detail::ThreadReaper::process().joinedCount();
        // A shared holder around the shared pointer lets the task drop the factory itself, through
        // the same holder that the test created.
        auto owner = std::make_shared<std::shared_ptr<LiveDispatchQueueFactory>>(
            std::make_shared<LiveDispatchQueueFactory>(threads));
        auto queue = (*owner)->makeQueue("app.ferrovel.test.self-release");
        // Shared, so the promise outlives a setter still inside set_value when the waiter returns.
        auto joinable = std::make_shared<std::promise<bool>>();
        auto answer = joinable->get_future();
        queue->async([owner, joinable] {
            owner->reset();  // the factory's last owner lets go on one of its own threads
            // A thread cannot join itself, so the factory's destructor, having just run on this
            // one, must leave the joining to another thread. Asking after the reset shows that it
            // did not detach the thread instead.
            joinable->set_value(callingThreadIsJoinable());
        });
        // Gives up the test's share of the holder, which then lives in the task alone; the factory
        // stays alive until the task resets it.
        owner.reset();
        queue.reset();
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(answer.get()) << "the pool thread was detached";
        EXPECT_TRUE(waitFor([&] { return detail::ThreadReaper::process().joinedCount() > joinedBefore; }))
            << "nothing joined the pool thread";
    }
}
