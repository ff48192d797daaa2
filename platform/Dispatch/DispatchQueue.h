#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Foundation/Clock.h"

namespace ferrovel::platform {

using DispatchTask = std::function<void()>;

// Raised when code calls sync onto the queue it is already running on: a programming error that
// would deadlock on a real serial queue.
class DispatchError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Raised by sync onto a queue whose threads have shut down (or shut down while it waited): the task
// did not run and never will, as anything posted to such a queue is dropped.
class DispatchStopped : public DispatchError {
public:
    using DispatchError::DispatchError;
};

// A one-shot or repeating timer that belongs to a queue. Its handler runs on that queue. The owner
// keeps the returned pointer: dropping the last reference cancels the timer, and a cancelled or
// finished one-shot timer lets go of its handler (and what the handler captured).
class DispatchTimer {
public:
    virtual ~DispatchTimer() = default;
    // Stops the timer; no handler starts after this returns. Safe to call any number of times,
    // from any thread, including from inside the handler.
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

// A serial queue: work posted to it runs in order, one item at a time, never concurrently.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual const std::string& label() const = 0;
    // Runs the task later on this queue.
    virtual void async(DispatchTask task) = 0;
    // Runs the task on this queue, on the calling thread at once when the queue is idle (nothing
    // queued, nobody running its work) and the caller runs no queue's task; otherwise as async. Either
    // way after everything queued before it. For a thread of the system's own (a socket's) that hands
    // a report to its owner's queue without waking another thread; the task must not block long.
    virtual void asyncInlineWhenIdle(DispatchTask task) { async(std::move(task)); }
    // Runs the task on this queue and waits for it. Throws DispatchError when called from a task
    // already running on this queue, and DispatchStopped when the queue's threads have shut down.
    virtual void sync(const DispatchTask& task) = 0;
    // Runs the task on this queue once delayNanos of uptime have passed.
    virtual void asyncAfter(uint64_t delayNanos, DispatchTask task) = 0;
    // A timer whose handler first runs after initialDelayNanos and then every intervalNanos
    // (intervalNanos 0: once), re-armed from its due time. leewayNanos is how late the system may
    // fire it to batch wakeups (today's implementations fire on time).
    virtual std::shared_ptr<DispatchTimer> makeTimer(uint64_t initialDelayNanos, uint64_t intervalNanos,
                                                     uint64_t leewayNanos, DispatchTask handler) = 0;
    // True while the calling thread runs a task of this queue.
    virtual bool isCurrent() const = 0;
};

// Makes queues and owns the clock their timers run on. Components that own queues or timers take a
// factory at construction; only a program's composition root makes the live one.
class DispatchQueueFactory {
public:
    virtual ~DispatchQueueFactory() = default;
    virtual std::shared_ptr<DispatchQueue> makeQueue(const std::string& label) = 0;
    // The queue of the main thread (the main actor).
    virtual std::shared_ptr<DispatchQueue> mainQueue() = 0;
    // True on the thread that drains the main queue: main-queue work may run inline there.
    virtual bool isMainThread() const = 0;
    virtual std::shared_ptr<Clock> clock() = 0;
};

}  // namespace ferrovel::platform
