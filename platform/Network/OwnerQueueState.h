#pragma once
// Internals shared by the live network objects and the Avahi directory; not for code above
// platform/Network.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::platform::detail {

// How one kind of object treats its state. The kinds differ here on purpose, so each one says which
// it is instead of sharing a rule that would be wrong for some of them.
struct OwnerQueuePolicy {
    // Once cancelled, no later state is taken (listeners, UDP flows, registrations). A TCP
    // connection says no: it reports a cancel after a failure, as the owners that cancel a failed
    // connection expect to hear.
    bool cancelledIsFinal = true;
    // start() still claims a queue after cancel() was asked: the object then reports the end it
    // reached, or stays quiet, as it decides. Listeners say no and refuse the start.
    bool startsAfterCancel = false;
    // cancel() before start() makes the state cancelled at once, with nobody told: a later start()
    // finds the object over (a TCP connection).
    bool cancelSettlesUnstarted = false;
    // When the state handler is read. whenRun: as the owner's queue runs the report, so it goes to
    // the handler set by then. whenPosted: as the report is posted, so a handler set afterwards
    // misses it, and nothing is posted while there is none (the Avahi objects, which post from
    // inside the poll's callbacks).
    enum class HandlerRead : uint8_t { whenRun, whenPosted };
    HandlerRead handlerRead = HandlerRead::whenRun;
};

// What an object guards with nothing but its state box.
struct NoGuardedFields {};

// The state an object reports to its owner and the owner's queue it reports on: the handler, the
// current state, the queue given to start(), whether cancel() was asked, and any fields the object
// keeps under the same lock (`Guarded`). One lock guards them all, held only to read or write them:
// no handler runs and nothing is posted while it is held (a function given to withLock keeps to that
// too).
//
// Reports run on the owner's queue and are dropped before start(). A report that reads the handler
// when it runs (whenRun) keeps `anchor` (the object the box lives in) alive until then.
template <typename State, typename Guarded = NoGuardedFields>
class OwnerQueueState {
public:
    using Handler = std::function<void(const State&)>;
    using Anchor = std::shared_ptr<const void>;

    // What withLock hands the caller while the lock is held.
    struct Locked {
        Guarded& fields;
        const State& state;
        const std::shared_ptr<DispatchQueue>& queue;
        bool cancelRequested;
    };

    explicit OwnerQueueState(OwnerQueuePolicy policy, State initial = State{})
        : policy_(policy), state_(std::move(initial)) {}
    OwnerQueueState(const OwnerQueueState&) = delete;
    OwnerQueueState& operator=(const OwnerQueueState&) = delete;

    // Replaces the handler (empty removes it); the previous one is let go of after the lock.
    void setHandler(Handler handler) {
        Handler previous;
        std::lock_guard lock(mutex_);
        previous = std::exchange(handler_, std::move(handler));
    }
    State state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // The queue given to start(); null before.
    std::shared_ptr<DispatchQueue> queue() const {
        std::lock_guard lock(mutex_);
        return queue_;
    }

    // Makes `queue` the queue of every report. False when there is none, a queue was claimed
    // already, or the object was cancelled and its policy refuses a later start.
    bool claimStart(std::shared_ptr<DispatchQueue> queue) {
        if (!queue)
            return false;
        std::lock_guard lock(mutex_);
        if (queue_ || (cancelRequested_ && !policy_.startsAfterCancel))
            return false;
        queue_ = std::move(queue);
        return true;
    }
    // True for the first cancel only; settles an unstarted object when its policy says so.
    bool claimCancel() {
        std::lock_guard lock(mutex_);
        if (cancelRequested_)
            return false;
        cancelRequested_ = true;
        if (policy_.cancelSettlesUnstarted && !queue_)
            state_ = State::cancelled();
        return true;
    }

    // Runs `task` on the owner's queue; dropped when there is none yet. A task that may run inline
    // does, with inline delivery on, on the calling thread when the queue is idle
    // (DispatchQueue::asyncInlineWhenIdle).
    void deliver(DispatchTask task, bool mayRunInline = false) {
        post(std::move(task), mayRunInline ? &OwnerQueueState::inlineDelivery_ : nullptr);
    }
    // The same for a receive's task, which runs on the calling thread when the queue is idle only
    // with inline receive delivery on.
    void deliverReceived(DispatchTask task) { post(std::move(task), &OwnerQueueState::inlineReceiveDelivery_); }
    // Whether deliver may run the tasks that allow it on the calling thread; state reports are always
    // posted.
    void setInlineDelivery(bool on) {
        std::lock_guard lock(mutex_);
        inlineDelivery_ = on;
    }
    // Whether deliverReceived may.
    void setInlineReceiveDelivery(bool on) {
        std::lock_guard lock(mutex_);
        inlineReceiveDelivery_ = on;
    }

    // Takes `next` unless it is the state already, or the state is cancelled and the policy holds
    // that final; a started object's owner hears it.
    void setState(State next, Anchor anchor) {
        std::shared_ptr<DispatchQueue> queue;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (!takeLocked(next))
                return;
            queue = queue_;
            handler = handlerWhenPostedLocked();
        }
        report(std::move(queue), std::move(handler), std::move(next), std::move(anchor));
    }
    // The object's last state: taken and reported as by setState once started; before that taken as
    // it is, there being nobody to tell.
    void finish(State last, Anchor anchor) {
        std::shared_ptr<DispatchQueue> queue;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (!queue_) {
                state_ = std::move(last);
                return;
            }
            if (!takeLocked(last))
                return;
            queue = queue_;
            handler = handlerWhenPostedLocked();
        }
        report(std::move(queue), std::move(handler), std::move(last), std::move(anchor));
    }
    // Takes `state` without reporting it.
    void settle(State state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    // Reports the state already reached once more: an object that ended before its owner started
    // it would otherwise never be heard to end.
    void announce(Anchor anchor) {
        std::shared_ptr<DispatchQueue> queue;
        Handler handler;
        State current;
        {
            std::lock_guard lock(mutex_);
            queue = queue_;
            handler = handlerWhenPostedLocked();
            current = state_;
        }
        report(std::move(queue), std::move(handler), std::move(current), std::move(anchor));
    }
    // Reports `state` without taking it, repeated or not: for objects whose owner hears every
    // report and asks for no current state.
    void post(State state, Anchor anchor) {
        std::shared_ptr<DispatchQueue> queue;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            queue = queue_;
            handler = handlerWhenPostedLocked();
        }
        report(std::move(queue), std::move(handler), std::move(state), std::move(anchor));
    }

    // Runs `f(Locked)` with the lock held, for the object's own fields; `f` calls nothing out.
    template <typename F>
    decltype(auto) withLock(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(Locked{guarded_, state_, queue_, cancelRequested_});
    }

private:
    // Runs `task` on the owner's queue, on the calling thread when the queue is idle and the flag
    // `inlineWhen` names (none: never) is on.
    void post(DispatchTask task, bool OwnerQueueState::*inlineWhen) {
        std::shared_ptr<DispatchQueue> queue;
        bool inlined = false;
        {
            std::lock_guard lock(mutex_);
            queue = queue_;
            inlined = inlineWhen && this->*inlineWhen;
        }
        if (!queue)
            return;
        if (inlined)
            queue->asyncInlineWhenIdle(std::move(task));
        else
            queue->async(std::move(task));
    }

    bool takeLocked(const State& next) {
        if (state_ == next)
            return false;
        if (policy_.cancelledIsFinal && state_ == State::cancelled())
            return false;
        state_ = next;
        return true;
    }
    Handler handlerWhenPostedLocked() const {
        return policy_.handlerRead == OwnerQueuePolicy::HandlerRead::whenPosted ? handler_ : Handler{};
    }
    // Posts one report to `queue`, with no lock held.
    void report(std::shared_ptr<DispatchQueue> queue, Handler handler, State state, Anchor anchor) {
        if (!queue)
            return;
        if (policy_.handlerRead == OwnerQueuePolicy::HandlerRead::whenPosted) {
            if (handler)
                queue->async([handler = std::move(handler), state = std::move(state)] { handler(state); });
            return;
        }
        queue->async([this, anchor = std::move(anchor), state = std::move(state)] {
            Handler current;
            {
                std::lock_guard lock(mutex_);
                current = handler_;
            }
            if (current)
                current(state);
        });
    }

    const OwnerQueuePolicy policy_;
    mutable std::mutex mutex_;
    Handler handler_;
    State state_;
    std::shared_ptr<DispatchQueue> queue_;
    bool cancelRequested_ = false;
    bool inlineDelivery_ = false;
    bool inlineReceiveDelivery_ = false;
    Guarded guarded_;
};

}  // namespace ferrovel::platform::detail
