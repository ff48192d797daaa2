#pragma once
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::platform {

namespace detail {
struct LiveCore;
class LiveMainQueue;
}

// Real queues on a shared thread pool: one Asio io_context run by `threads` threads, each queue a
// serial list of work drained by one pool thread at a time, timers on steady (uptime) time. Timers
// fire at their due time; leeway is accepted but not used. A task that throws is reported on stderr
// and the queue goes on; an exception from a sync task reaches the caller of sync. No lock of this
// layer is held while a task runs.
//
// sync onto a serial queue waits until the queue's earlier work has run (running it itself when no
// other thread holds the queue) and then runs the task on the calling thread, holding the queue:
// the task sees both the target and the caller's queues as current, and a caller blocked in sync
// never needs a free pool thread, so concurrent syncs complete whatever the pool size. A sync that
// would wait in a cycle (a queue held by a thread that waits, directly or through others, for the
// caller) throws DispatchError instead of deadlocking. sync onto the main queue runs the task on the
// thread that drives the main queue. asyncInlineWhenIdle takes an idle serial queue the same way, on
// a caller that runs no queue's task, without waiting; the main queue posts it as async does.
//
// The main queue is not on the pool: it runs on whichever thread drives it, either with
// runMainLoop() or, for an event loop of its own (the GUI), with setMainQueueWakeup() plus
// drainMainQueue() called on that loop's thread. The thread that last drove it is the main thread.
//
// shutDown() stops the pool and joins its threads; work not yet run is dropped, work posted
// afterwards is dropped, and a sync that can no longer run throws DispatchStopped. Destroying the
// factory does the same, but components it is handed to hold it too (a session keeps it for the
// queues it makes), and a task still running can hold such a component: the last reference may then
// go on a pool thread, long after its maker moved on. So whoever made the factory calls shutDown()
// when it is done, and its threads are joined there and then.
class LiveDispatchQueueFactory final : public DispatchQueueFactory {
public:
    explicit LiveDispatchQueueFactory(size_t threads = 2);
    ~LiveDispatchQueueFactory() override;
    LiveDispatchQueueFactory(const LiveDispatchQueueFactory&) = delete;
    LiveDispatchQueueFactory& operator=(const LiveDispatchQueueFactory&) = delete;

    // Stops the pool and joins its threads: a task running on one of them finishes first. The
    // queues, timers and the factory itself stay usable objects; whatever they are given is dropped.
    // Only the first call does anything (the caller holds the factory meanwhile). Called from one of
    // the pool's own tasks, it cannot join that thread, which the process's reaper joins once the
    // task returns.
    void shutDown();

    std::shared_ptr<DispatchQueue> makeQueue(const std::string& label) override;
    std::shared_ptr<DispatchQueue> mainQueue() override;
    bool isMainThread() const override;
    std::shared_ptr<Clock> clock() override;

    // Runs main-queue tasks on the calling thread, one at a time, until stopMainLoop() is called
    // (a stop requested while no loop runs ends the next loop at once). Throws DispatchError when
    // the main queue is already being run.
    void runMainLoop();
    // Any thread. The loop returns after the task it is running, leaving later tasks queued.
    void stopMainLoop();
    // Called, from any thread, when the main queue gains work and no wakeup is outstanding: once
    // per drain, however many tasks are posted before it begins (each drain runs them all). An event
    // loop uses it to schedule drainMainQueue() on its own thread. Pass nullptr to remove it.
    void setMainQueueWakeup(std::function<void()> wake);
    // Runs the main-queue tasks queued at the moment of the call on the calling thread; returns how
    // many ran. Throws DispatchError when the main queue is already being run.
    size_t drainMainQueue();

private:
    std::shared_ptr<detail::LiveCore> core_;
    std::shared_ptr<detail::LiveMainQueue> main_;
    std::shared_ptr<Clock> clock_ = std::make_shared<SystemClock>();
};

}  // namespace ferrovel::platform
