#include "platform/Dispatch/LiveDispatch.h"

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Dispatch/RunningQueues.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Log/Logger.h"

namespace ferrovel::platform {

namespace detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Delays beyond a century are treated as a century, which keeps time_point arithmetic in range.
SteadyClock::duration toDuration(uint64_t nanos) {
    constexpr uint64_t century = 100ull * 365 * 24 * 3600 * 1'000'000'000ull;
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(std::min(nanos, century)));
}

// A task that throws is a programming error; it is logged and the queue carries on with its next task.
void reportEscapedException(const std::string& label) {
    static const Logger log("app.ferrovel.app", "dispatch");
    try {
        throw;
    } catch (const std::exception& e) {
        log.fault("task on queue {} threw: {}", label, e.what());
    } catch (...) {
        log.fault("task on queue {} threw a non-standard exception", label);
    }
}

// io_context keeps shutdown() protected; we need it to destroy handlers still queued once the
// threads are joined, because those handlers can hold the queues that hold the context.
class PoolContext : public asio::io_context {
public:
    using asio::io_context::shutdown;
};

// One caller blocked in sync, waiting for its task to run on the target queue.
struct SyncWait {
    enum class State { waiting, started, finished, aborted };
    std::mutex lock;
    std::condition_variable changed;
    State state = State::waiting;
    std::exception_ptr error;

    // The queue reached the task; false when the caller already gave up.
    bool begin() {
        std::lock_guard g(lock);
        if (state != State::waiting) return false;
        state = State::started;
        return true;
    }
    void finish(std::exception_ptr e) {
        std::lock_guard g(lock);
        error = std::move(e);
        state = State::finished;
        changed.notify_all();
    }
    // The task will never run (shutdown). A task already running is left to finish.
    void abort() {
        std::lock_guard g(lock);
        if (state != State::waiting) return;
        state = State::aborted;
        changed.notify_all();
    }
    State wait() {
        std::unique_lock l(lock);
        changed.wait(l, [&] { return state == State::finished || state == State::aborted; });
        return state;
    }
};

// Held by the posted sync task: when the task is destroyed without having run, the waiter is
// released instead of blocking forever.
struct SyncTicket {
    std::shared_ptr<SyncWait> wait;
    ~SyncTicket() {
        if (wait) wait->abort();
    }
};

}  // namespace

class LiveQueueBase;
class LiveSerialQueue;

struct LiveCore {
    PoolContext io;
    // One lock for the pool's bookkeeping and every serial queue's state: who holds which queue and
    // who waits for which is one graph, and a sync must see all of it at once to spot a cycle.
    std::mutex lock;
    bool stopped = false;                     // guarded by lock
    std::list<std::shared_ptr<SyncWait>> syncs;  // guarded by lock
    std::unordered_set<LiveSerialQueue*> queues;  // guarded by lock
    // The queue each thread blocked in sync waits for; guarded by lock.
    std::unordered_map<std::thread::id, const LiveQueueBase*> waiting;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;

    // Whether `self` waiting for `target` would close a cycle: following "held by a thread that
    // waits for" from target comes back to self. Called with lock held.
    bool wouldDeadlockLocked(const LiveQueueBase* target, std::thread::id self) const;

    // Posts f unless the pool has shut down; f is dropped (by the caller, outside the lock) otherwise.
    template <typename Executor, typename F>
    bool post(const Executor& executor, F&& f) {
        std::lock_guard g(lock);
        if (stopped) return false;
        asio::post(executor, std::forward<F>(f));
        return true;
    }
};

class LiveQueueBase : public DispatchQueue, public std::enable_shared_from_this<LiveQueueBase> {
public:
    LiveQueueBase(std::shared_ptr<LiveCore> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    void async(DispatchTask task) override {
        submit([self = shared_from_this(), task = std::move(task)] {
            RunningQueues::Scope running(self.get());
            try {
                task();
            } catch (...) {
                reportEscapedException(self->label_);
            }
        });
    }

    // Hands the task to the thread that runs this queue and waits for it there (the main queue: its
    // work belongs on the thread that drives it).
    void sync(const DispatchTask& task) override {
        if (isCurrent()) throw DispatchError("sync onto queue " + label_ + " from a task already running on it");
        const auto self = std::this_thread::get_id();
        auto wait = std::make_shared<SyncWait>();
        std::list<std::shared_ptr<SyncWait>>::iterator registered;
        {
            std::lock_guard g(core_->lock);
            if (core_->stopped) throw DispatchStopped("sync onto queue " + label_ + " after its pool shut down");
            if (core_->wouldDeadlockLocked(this, self)) throw cycleError();
            registered = core_->syncs.insert(core_->syncs.end(), wait);
            core_->waiting[self] = this;
        }
        auto ticket = std::make_shared<SyncTicket>();
        ticket->wait = wait;
        submit([ticket, self = shared_from_this(), work = &task, inherited = RunningQueues::snapshot()] {
            if (!ticket->wait->begin()) return;
            RunningQueues::Scope running(inherited, self.get());
            try {
                (*work)();
                ticket->wait->finish(nullptr);
            } catch (...) {
                ticket->wait->finish(std::current_exception());
            }
        });
        ticket.reset();
        const SyncWait::State outcome = wait->wait();
        {
            std::lock_guard g(core_->lock);
            core_->syncs.erase(registered);
            core_->waiting.erase(self);
        }
        if (outcome == SyncWait::State::aborted)
            throw DispatchStopped("sync onto queue " + label_ + " dropped: its pool shut down");
        if (wait->error) std::rethrow_exception(wait->error);
    }

    void asyncAfter(uint64_t delayNanos, DispatchTask task) override {
        std::lock_guard g(core_->lock);
        if (core_->stopped) return;
        auto timer = std::make_shared<asio::steady_timer>(core_->io, toDuration(delayNanos));
        timer->async_wait([timer, self = shared_from_this(), task = std::move(task)](const asio::error_code& ec) mutable {
            if (!ec) self->async(std::move(task));
        });
    }

    std::shared_ptr<DispatchTimer> makeTimer(uint64_t initialDelayNanos, uint64_t intervalNanos, uint64_t leewayNanos,
                                             DispatchTask handler) override;

    bool isCurrent() const override { return RunningQueues::contains(this); }

    // Hands an already wrapped task to whatever runs this queue; false when it was dropped.
    virtual bool submit(DispatchTask task) = 0;

    const std::shared_ptr<LiveCore>& core() const { return core_; }

    // The thread running a task of this queue right now, if any; guarded by the core's lock.
    std::optional<std::thread::id> holder;

protected:
    DispatchError cycleError() const {
        return DispatchError("sync onto queue " + label_ +
                             " would deadlock: it is held by a thread that waits, directly or through others, "
                             "for the caller");
    }

private:
    std::shared_ptr<LiveCore> core_;
    std::string label_;
};

bool LiveCore::wouldDeadlockLocked(const LiveQueueBase* target, std::thread::id self) const {
    const LiveQueueBase* queue = target;
    // Each thread waits for at most one queue, so the walk is a path; its length is bounded by the
    // number of waiting threads.
    for (size_t steps = 0; queue && steps <= waiting.size(); ++steps) {
        if (!queue->holder) return false;
        if (*queue->holder == self) return true;
        auto next = waiting.find(*queue->holder);
        if (next == waiting.end()) return false;
        queue = next->second;
    }
    return false;
}

// A serial queue of our own on the pool (not an Asio strand), so that sync can run the caller's work
// on the caller's thread: a thread blocked in sync never waits for a pool thread to become free,
// whatever the pool's size. The queue is held by at most one thread at a time (a pool thread
// draining it, or a sync caller); work runs only on the holder, in the order it was queued.
class LiveSerialQueue final : public LiveQueueBase {
public:
    LiveSerialQueue(const std::shared_ptr<LiveCore>& core, std::string label) : LiveQueueBase(core, std::move(label)) {
        std::lock_guard g(core->lock);
        core->queues.insert(this);
    }
    ~LiveSerialQueue() override {
        std::lock_guard g(core()->lock);
        core()->queues.erase(this);
    }

    void async(DispatchTask task) override { submit(std::move(task)); }

    bool submit(DispatchTask task) override {
        {
            std::lock_guard g(core()->lock);
            if (!core()->stopped) {
                items_.push_back({std::move(task), nullptr});
                scheduleLocked();
                return true;
            }
        }
        return false;  // the task is destroyed here, outside the lock
    }

    // Holds the queue on the calling thread for the task when nobody holds it and nothing waits in
    // it; otherwise queues it as async does.
    void asyncInlineWhenIdle(DispatchTask task) override {
        if (!task) return;
        if (!RunningQueues::snapshot().empty()) {
            submit(std::move(task));
            return;
        }
        {
            std::lock_guard g(core()->lock);
            if (core()->stopped) return;  // the task is destroyed here, outside the lock
            if (holder || drainScheduled_ || !items_.empty()) {
                items_.push_back({std::move(task), nullptr});
                scheduleLocked();
                return;
            }
            holder = std::this_thread::get_id();
        }
        {
            RunningQueues::Scope running(std::vector<const void*>{}, this);
            try {
                task();
            } catch (...) {
                reportEscapedException(label());
            }
        }
        task = nullptr;  // what the task captured goes before the lock is taken again
        std::lock_guard g(core()->lock);
        releaseLocked();  // whatever was queued meanwhile runs on the pool, or a waiting sync takes over
    }

    // Waits until every earlier item of this queue has run (running them itself when nobody holds
    // the queue), then runs the task on the calling thread while holding the queue.
    void sync(const DispatchTask& task) override {
        if (isCurrent()) throw DispatchError("sync onto queue " + label() + " from a task already running on it");
        const auto self = std::this_thread::get_id();
        auto slot = std::make_shared<Slot>();
        slot->waiter = self;
        std::unique_lock l(core()->lock);
        if (core()->stopped) throw DispatchStopped("sync onto queue " + label() + " after its pool shut down");
        items_.push_back({nullptr, slot});
        for (;;) {
            if (!holder) {
                holder = self;
                const Outcome outcome = runHeld(l, slot.get());
                if (outcome == Outcome::reachedOwnSlot) break;
                if (outcome != Outcome::handedOver) throw droppedError();
                // Handed over to an earlier caller of sync: wait for our turn below.
            }
            if (slot->granted) break;
            if (slot->aborted) throw droppedError();
            if (core()->wouldDeadlockLocked(this, self)) {
                removeSlotLocked(slot.get());
                throw cycleError();
            }
            core()->waiting[self] = this;
            slot->changed.wait(l, [&] { return slot->granted || slot->aborted || !holder; });
            core()->waiting.erase(self);
            if (slot->aborted) throw droppedError();
            if (slot->granted) break;
        }
        // This thread holds the queue and our slot has left it.
        l.unlock();
        std::exception_ptr error;
        {
            RunningQueues::Scope running(this);  // the caller's queues stay current too
            try {
                task();
            } catch (...) {
                error = std::current_exception();
            }
        }
        l.lock();
        releaseLocked();
        l.unlock();
        if (error) std::rethrow_exception(error);
    }

    // Takes out everything queued at shutdown: waiting callers are released, tasks handed back to be
    // destroyed outside the lock. Called with the core's lock held.
    void shutDownLocked(std::vector<DispatchTask>& dropped) {
        for (auto& item : items_) {
            if (item.slot) {
                item.slot->aborted = true;
                item.slot->changed.notify_all();
            } else {
                dropped.push_back(std::move(item.task));
            }
        }
        items_.clear();
    }

private:
    // A caller blocked in sync, queued in line with the tasks. Guarded by the core's lock.
    struct Slot {
        std::condition_variable changed;
        std::thread::id waiter;
        bool granted = false;  // the queue was handed to the waiter
        bool aborted = false;  // the pool shut down first
    };
    struct Item {
        DispatchTask task;
        std::shared_ptr<Slot> slot;
    };
    enum class Outcome { reachedOwnSlot, handedOver, released, aborted };

    // A pool thread runs at most this many tasks of one queue before letting other queues' work in.
    static constexpr size_t poolBatch = 64;

    DispatchStopped droppedError() const {
        return DispatchStopped("sync onto queue " + label() + " dropped: its pool shut down");
    }

    // Asks the pool for a drain when the queue has work and nobody holds it or will.
    void scheduleLocked() {
        if (holder || drainScheduled_ || items_.empty() || core()->stopped) return;
        drainScheduled_ = true;
        asio::post(core()->io, [self = std::static_pointer_cast<LiveSerialQueue>(shared_from_this())] {
            self->drainFromPool();
        });
    }

    void drainFromPool() {
        std::unique_lock l(core()->lock);
        drainScheduled_ = false;
        if (holder) return;  // a sync caller took the queue; it asks again when it lets go
        holder = std::this_thread::get_id();
        runHeld(l, nullptr);
    }

    // Runs queued items on the holding thread until the queue is empty (released), the caller's own
    // slot comes up (own), or another caller's slot does (handed over to that caller).
    Outcome runHeld(std::unique_lock<std::mutex>& l, const Slot* own) {
        size_t ran = 0;
        for (;;) {
            if (core()->stopped) {
                holder.reset();
                return own ? Outcome::aborted : Outcome::released;
            }
            if (items_.empty() || (!own && ran >= poolBatch)) {
                releaseLocked();
                return Outcome::released;
            }
            Item item = std::move(items_.front());
            items_.pop_front();
            if (item.slot) {
                if (item.slot.get() == own) return Outcome::reachedOwnSlot;
                holder = item.slot->waiter;
                item.slot->granted = true;
                item.slot->changed.notify_all();
                return Outcome::handedOver;
            }
            l.unlock();
            {
                // Only this queue is current for its own tasks, whichever thread runs them.
                RunningQueues::Scope running(std::vector<const void*>{}, this);
                try {
                    item.task();
                } catch (...) {
                    reportEscapedException(label());
                }
            }
            item.task = nullptr;  // what the task captured goes before the lock is taken again
            l.lock();
            ++ran;
        }
    }

    // Lets go of the queue; a caller waiting in sync may take it at once, else the pool drains it.
    void releaseLocked() {
        holder.reset();
        for (auto& item : items_) {
            if (item.slot) {
                item.slot->changed.notify_all();
                break;
            }
        }
        scheduleLocked();
    }

    void removeSlotLocked(const Slot* slot) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->slot.get() == slot) {
                items_.erase(it);
                return;
            }
        }
    }

    std::deque<Item> items_;       // guarded by the core's lock
    bool drainScheduled_ = false;  // guarded by the core's lock
};

class LiveMainQueue final : public LiveQueueBase {
public:
    using LiveQueueBase::LiveQueueBase;

    bool submit(DispatchTask task) override {
        std::function<void()> wake;
        {
            std::lock_guard g(lock_);
            if (shut_) return false;
            tasks_.push_back(std::move(task));
            // One wakeup stands for every task posted until the next drain: an event loop that drains
            // once per wakeup would otherwise, under a burst of posts, run drain after drain in one
            // turn and hold back its own events (input, window messages) for as long as the burst lasts.
            if (wake_ && !wakePending_) {
                wakePending_ = true;
                wake = wake_;
            }
        }
        changed_.notify_all();
        if (wake) wake();
        return true;
    }

    void setWakeup(std::function<void()> wake) {
        std::lock_guard g(lock_);
        wake_ = std::move(wake);
        wakePending_ = false;
    }

    // The thread that drove the queue last: it stays the main thread between two drains.
    bool isDrivingThread() const {
        std::lock_guard g(lock_);
        return mainThread_ == std::this_thread::get_id();
    }

    void runLoop() {
        Driving driving(*this);
        for (;;) {
            DispatchTask task;
            {
                std::unique_lock l(lock_);
                changed_.wait(l, [&] { return stopRequested_ || shut_ || !tasks_.empty(); });
                if (stopRequested_) {
                    stopRequested_ = false;
                    return;
                }
                if (shut_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            runTask(task);
        }
    }

    size_t drain() {
        Driving driving(*this);
        size_t count = 0;
        {
            std::lock_guard g(lock_);
            // A task posted from here on wakes the loop again.
            wakePending_ = false;
            count = tasks_.size();
        }
        size_t ran = 0;
        for (; ran < count; ++ran) {
            DispatchTask task;
            {
                std::lock_guard g(lock_);
                if (tasks_.empty()) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            runTask(task);
        }
        return ran;
    }

    void stop() {
        {
            std::lock_guard g(lock_);
            stopRequested_ = true;
        }
        changed_.notify_all();
    }

    void shutDown() {
        std::deque<DispatchTask> dropped;
        std::function<void()> wake;
        {
            std::lock_guard g(lock_);
            shut_ = true;
            dropped.swap(tasks_);
            wake.swap(wake_);
        }
        changed_.notify_all();
    }

private:
    // Marks the driving thread as the queue's holder while the task runs, so a sync that would wait
    // for it in a cycle is refused.
    void runTask(DispatchTask& task) {
        {
            std::lock_guard g(core()->lock);
            holder = std::this_thread::get_id();
        }
        struct Release {
            LiveMainQueue& queue;
            ~Release() {
                std::lock_guard g(queue.core()->lock);
                queue.holder.reset();
            }
        } release{*this};
        task();
    }

    // Only one thread runs the main queue at a time; running it from inside one of its own tasks
    // would break its order.
    class Driving {
    public:
        explicit Driving(LiveMainQueue& queue) : queue_(queue) {
            std::lock_guard g(queue_.lock_);
            if (queue_.driving_) {
                // The wakeup that asked for this drain is spent: the next post sends another.
                queue_.wakePending_ = false;
                throw DispatchError("the main queue is already being run");
            }
            queue_.driving_ = true;
            queue_.mainThread_ = std::this_thread::get_id();
        }
        ~Driving() {
            std::lock_guard g(queue_.lock_);
            queue_.driving_ = false;
        }

    private:
        LiveMainQueue& queue_;
    };

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<DispatchTask> tasks_;
    std::function<void()> wake_;
    bool wakePending_ = false;  // a wakeup was sent and no drain has begun since
    bool stopRequested_ = false;
    bool shut_ = false;
    bool driving_ = false;
    std::thread::id mainThread_;  // none until the queue is first driven
};

struct LiveTimerState : std::enable_shared_from_this<LiveTimerState> {
    LiveTimerState(std::shared_ptr<LiveQueueBase> q, uint64_t intervalNanos, DispatchTask h)
        : core(q->core()), queue(std::move(q)), timer(core->io), interval(toDuration(intervalNanos)),
          handler(std::move(h)) {}

    std::shared_ptr<LiveCore> core;  // declared first: the context outlives the timer object
    std::shared_ptr<LiveQueueBase> queue;
    std::mutex lock;  // guards everything below, including every call on `timer`
    asio::steady_timer timer;
    SteadyClock::duration interval;
    SteadyClock::time_point due;
    DispatchTask handler;
    bool cancelled = false;
    bool firing = false;

    // Every call on `timer` holds the core's lock and is skipped once the pool has stopped: the pool's
    // shutdown takes the context's timer queue apart without asio's own lock, and a timer cancelled or
    // re-armed from another thread (an owner let go on a thread of its own) must not touch it then.
    void armLocked() {
        std::lock_guard g(core->lock);
        if (core->stopped) return;
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard g(self->lock);
                if (self->cancelled) return;
            }
            self->queue->async([self] { self->fire(); });
        });
    }

    void fire() {
        {
            std::lock_guard g(lock);
            if (cancelled || !handler) return;
            firing = true;
        }
        try {
            handler();
        } catch (...) {
            afterFiring();
            throw;
        }
        afterFiring();
    }

    void afterFiring() {
        DispatchTask released;
        std::lock_guard g(lock);
        firing = false;
        if (cancelled || interval == SteadyClock::duration::zero()) {
            released.swap(handler);
            // Leaves the timer with no wait to cancel, so destroying it later never reaches the context.
            cancelWaitLocked();
            return;
        }
        // Re-arm from the due time; intervals missed while the queue was busy collapse into one.
        due += interval;
        const auto now = SteadyClock::now();
        if (due <= now) due += ((now - due) / interval + 1) * interval;
        armLocked();
    }

    void cancelWaitLocked() {
        std::lock_guard g(core->lock);
        if (!core->stopped) timer.cancel();
    }

    void cancel() {
        DispatchTask released;
        std::lock_guard g(lock);
        if (cancelled) return;
        cancelled = true;
        cancelWaitLocked();
        // A handler that is running right now is released once it returns.
        if (!firing) released.swap(handler);
    }
};

class LiveTimer final : public DispatchTimer {
public:
    explicit LiveTimer(std::shared_ptr<LiveTimerState> state) : state_(std::move(state)) {}
    // Dropping the last reference stops the timer.
    ~LiveTimer() override { state_->cancel(); }
    void cancel() override { state_->cancel(); }
    bool isCancelled() const override {
        std::lock_guard g(state_->lock);
        return state_->cancelled;
    }

private:
    std::shared_ptr<LiveTimerState> state_;
};

std::shared_ptr<DispatchTimer> LiveQueueBase::makeTimer(uint64_t initialDelayNanos, uint64_t intervalNanos, uint64_t,
                                                        DispatchTask handler) {
    auto state = std::make_shared<LiveTimerState>(shared_from_this(), intervalNanos, std::move(handler));
    {
        std::lock_guard g(state->lock);
        state->due = SteadyClock::now() + toDuration(initialDelayNanos);
        state->armLocked();
    }
    return std::make_shared<LiveTimer>(state);
}

}  // namespace detail

LiveDispatchQueueFactory::LiveDispatchQueueFactory(size_t threads) : core_(std::make_shared<detail::LiveCore>()) {
    core_->work.emplace(asio::make_work_guard(core_->io));
    main_ = std::make_shared<detail::LiveMainQueue>(core_, "main");
    const size_t count = threads == 0 ? 1 : threads;
    for (size_t i = 0; i < count; ++i) {
        core_->threads.emplace_back([core = core_] {
            // Named apart from the network's threads, so a profile tells the two apart.
            pthread_setname_np(pthread_self(), "ferrovel.pool");
            for (;;) {
                try {
                    core->io.run();
                    return;
                } catch (...) {
                    detail::reportEscapedException("(pool)");
                }
            }
        });
    }
}

LiveDispatchQueueFactory::~LiveDispatchQueueFactory() { shutDown(); }

void LiveDispatchQueueFactory::shutDown() {
    std::list<std::shared_ptr<detail::SyncWait>> syncs;
    std::vector<DispatchTask> dropped;
    {
        std::lock_guard g(core_->lock);
        // Only the first caller goes on: the threads are joined once, by it.
        if (core_->stopped) return;
        core_->stopped = true;
        syncs = core_->syncs;
        // Queued tasks can hold their own queue; they go now, and callers waiting in sync are let go.
        for (auto* queue : core_->queues) queue->shutDownLocked(dropped);
    }
    dropped.clear();
    main_->shutDown();
    // A pool thread blocked in sync on work that will never run must wake up, or joining it hangs.
    for (auto& wait : syncs) wait->abort();
    core_->work.reset();
    core_->io.stop();
    bool joinedAll = true;
    for (auto& thread : core_->threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Called from inside a task (the last owner letting go there, or shutDown): this
            // thread cannot wait for itself, so the reaper joins it once the task and its run
            // loop return.
            detail::ThreadReaper::process().adopt(std::move(thread));
            joinedAll = false;
        } else if (thread.joinable()) {
            thread.join();
        }
    }
    // Handlers still queued may hold queues and timers that hold the context: destroy them now.
    if (joinedAll) core_->io.shutdown();
}

std::shared_ptr<DispatchQueue> LiveDispatchQueueFactory::makeQueue(const std::string& label) {
    return std::make_shared<detail::LiveSerialQueue>(core_, label);
}

std::shared_ptr<DispatchQueue> LiveDispatchQueueFactory::mainQueue() { return main_; }

std::shared_ptr<Clock> LiveDispatchQueueFactory::clock() { return clock_; }

bool LiveDispatchQueueFactory::isMainThread() const {
    return main_->isDrivingThread();
}

void LiveDispatchQueueFactory::runMainLoop() { main_->runLoop(); }

void LiveDispatchQueueFactory::stopMainLoop() { main_->stop(); }

void LiveDispatchQueueFactory::setMainQueueWakeup(std::function<void()> wake) { main_->setWakeup(std::move(wake)); }

size_t LiveDispatchQueueFactory::drainMainQueue() { return main_->drain(); }

}  // namespace ferrovel::platform
