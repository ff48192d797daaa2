/*
 * Drives live dispatch sources with real pipes and a real signal, and checks where and how often
 * their handlers run. A watching thread sees that a descriptor or signal is ready, and the handler
 * then runs as work of the source's queue, with the cancel handler after the last event. The
 * handlers refer to locals of the test, so each test cancels its sources and shuts the source
 * factory down before it returns, ahead of the queue factory where that one is live too.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <mutex>
#include <vector>

#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Wait.h"

namespace ferrovel::platform {
namespace {

using ferrovel::testsupport::waitFor;

// Owns both ends of a pipe. The tests declare it before their sources, so the descriptors are
// closed after the source objects are gone. The constructor uses EXPECT because ASSERT returns
// from the function, which a constructor does not allow.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

TEST(DispatchSource, ReadReadinessRunsOnTheQueueAndTheCancelHandlerRunsOnceAfterTheLast) {
    LiveDispatchQueueFactory queues(2);
    LiveDispatchSourceFactory sources;
    auto queue = queues.makeQueue("sources");
    Pipe pipe;
    std::mutex mutex;
    std::vector<std::string> events;
    auto source = sources.makeReadSource(pipe.fds[0], queue);
    source->setEventHandler([&] {
        EXPECT_TRUE(queue->isCurrent());
        char byte;
        // Takes a single byte on purpose: with "ab" written at once, data is left after the first
        // event, so the handler has to be called again for the b.
        if (::read(pipe.fds[0], &byte, 1) == 1) {
            std::lock_guard lock(mutex);
            events.push_back(std::string(1, byte));
        }
    });
    source->setCancelHandler([&] {
        std::lock_guard lock(mutex);
        events.push_back("cancelled");
    });
    source->resume();
    ASSERT_EQ(::write(pipe.fds[1], "ab", 2), 2);  // level-triggered: one event per byte read
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return events.size() == 2;
    }));
    source->cancel();
    // The second cancel must add nothing; a second run of the handler would show as an extra
    // "cancelled" in the final comparison.
    source->cancel();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return events.size() == 3;
    }));
    // The pipe is readable again but the source is cancelled. The sync lets a handler that was
    // already queued finish, so a stray "c" would be in the list by the time it is compared.
    ASSERT_EQ(::write(pipe.fds[1], "c", 1), 1);
    queue->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "cancelled"}));
    EXPECT_TRUE(source->isCancelled());
    sources.shutDown();
    queues.shutDown();
}

// A source told to handle its events where they are seen runs its handler on the watching thread
// while the queue is idle, holding the queue; otherwise the queue's own threads run it.
TEST(DispatchSource, AReadSourceHandledWhereItsEventsAreSeenRunsOffThePoolHoldingTheQueue) {
    for (const bool inlineWhenIdle : {false, true}) {
        SCOPED_TRACE(inlineWhenIdle ? "where seen" : "on the queue");
        LiveDispatchQueueFactory queues(2);
        LiveDispatchSourceFactory sources;
        auto queue = queues.makeQueue("sources");
        Pipe pipe;
        std::mutex mutex;
        std::string read;
        std::vector<bool> onPool, holdingTheQueue;
        auto source = sources.makeReadSource(pipe.fds[0], queue);
        source->setEventHandler([&] {
            char name[32] = {};
            // The thread's name tells the two cases apart: the pool's threads are called
            // ferrovel.pool, and the watching thread is not.
            pthread_getname_np(pthread_self(), name, sizeof name);
            char byte;
            if (::read(pipe.fds[0], &byte, 1) != 1)
                return;
            std::lock_guard lock(mutex);
            read += byte;
            onPool.push_back(std::string(name) == "ferrovel.pool");
            holdingTheQueue.push_back(queue->isCurrent());
        });
        source->setCancelHandler([] {});
        if (inlineWhenIdle)
            source->handleOnWatchingThreadWhenIdle();
        source->resume();
        // One byte at a time, each once the source waits again (the queue is let go after the
        // handler has armed the next wait), so each event is seen by the watching thread.
        for (const std::string expected : {"a", "ab", "abc"}) {
            // The last letter of the expected text is the byte to send, so "ab" sends b after a
            // has been read.
            ASSERT_EQ(::write(pipe.fds[1], &expected.back(), 1), 1);
            ASSERT_TRUE(waitFor([&] {
                std::lock_guard lock(mutex);
                return read == expected;
            }));
            queue->sync([] {});
        }
        source->cancel();
        sources.shutDown();
        queues.shutDown();
        std::lock_guard lock(mutex);
        // Three bytes give three events: all true when the queue's pool handles them, all false
        // when the watching thread does. The queue counts as current in both cases.
        EXPECT_EQ(onPool, std::vector<bool>(3, !inlineWhenIdle));
        EXPECT_EQ(holdingTheQueue, std::vector<bool>(3, true));
    }
}

TEST(DispatchSource, ASuspendedReadSourceHoldsBackEventsAndOnResumeFiresForWhatCameMeanwhile) {
    LiveDispatchQueueFactory queues(2);
    LiveDispatchSourceFactory sources;
    auto queue = queues.makeQueue("sources");
    Pipe pipe;
    std::mutex mutex;
    std::string read;
    std::shared_ptr<DispatchSource> source = sources.makeReadSource(pipe.fds[0], queue);
    source->setEventHandler([&] {
        char byte;
        if (::read(pipe.fds[0], &byte, 1) != 1)
            return;
        std::lock_guard lock(mutex);
        read += byte;
        // Just the a suspends, so b and c are both read after the one resume.
        if (byte == 'a')
            source->suspend();  // from its own handler, as a reader out of room does
    });
    source->setCancelHandler([] {});
    auto readSoFar = [&] {
        std::lock_guard lock(mutex);
        return read;
    };
    source->resume();
    ASSERT_EQ(::write(pipe.fds[1], "a", 1), 1);
    ASSERT_TRUE(waitFor([&] { return readSoFar() == "a"; }));
    ASSERT_EQ(::write(pipe.fds[1], "bc", 2), 2);
    // Gives the queue a turn, so a handler posted in spite of the suspension would have read the b
    // before the check.
    queue->sync([] {});
    EXPECT_EQ(readSoFar(), "a");
    // Nothing is written after the resume: the b and c already in the pipe have to be enough to
    // fire the source.
    queue->sync([&] { source->resume(); });
    ASSERT_TRUE(waitFor([&] { return readSoFar() == "abc"; }));
    source->resume();  // resuming a running source changes nothing
    ASSERT_EQ(::write(pipe.fds[1], "d", 1), 1);
    ASSERT_TRUE(waitFor([&] { return readSoFar() == "abcd"; }));
    source->cancel();
    sources.shutDown();
    queues.shutDown();
}

TEST(DispatchSource, WritableAndSignalSourcesPostToAManualQueue) {
    // Handlers run on this thread, inside runUntilIdle, while the live watching thread does the
    // posting.
    ManualDispatchQueueFactory queues;
    LiveDispatchSourceFactory sources;
    auto queue = queues.makeQueue("manual");
    Pipe pipe;
    std::atomic<int> writable{0}, signals{0}, cancels{0};
    auto write = sources.makeWriteSource(pipe.fds[1], queue);
    write->setEventHandler([&] {
        ++writable;
        // An empty pipe stays writable, so the event would keep coming; cancelling from the
        // handler holds the count at 1.
        write->cancel();
    });
    write->setCancelHandler([&] { ++cancels; });
    write->resume();
    ::signal(SIGUSR2, SIG_IGN);
    // The default action of SIGUSR2 ends the process, so the signal is set to ignored before one
    // can be raised.
    auto signal = sources.makeSignalSource(SIGUSR2, queue);
    signal->setEventHandler([&] { ++signals; });
    signal->setCancelHandler([&] { ++cancels; });
    signal->resume();
    // The signal set is armed on the watching thread: raise until the first one is seen.
    EXPECT_TRUE(waitFor([&] {
        ::raise(SIGUSR2);
        queues.runUntilIdle();
        // Each pass raises the signal again, so its count has no fixed value, while the other two
        // must be exact.
        return writable == 1 && signals >= 1 && cancels == 1;
    }));
    signal->cancel();
    // The cancel handler is posted to the queue as well, so the queue has to be driven until it
    // has run. The count of 2 is one for each source.
    EXPECT_TRUE(waitFor([&] {
        queues.runUntilIdle();
        return cancels == 2;
    }));
    EXPECT_EQ(writable, 1);
    sources.shutDown();
}

}  // namespace
}  // namespace ferrovel::platform
