/*
 * Runs queued work, delayed tasks and timers in virtual time, on whichever thread drives them. The
 * factory, its queues and its timers share one ManualCore, whose single lock guards all their
 * state. Posted work goes into its queue and an index ordered by sequence number, while delayed
 * work and timers wait in a map ordered by deadline. The drain loop moves what is due from that
 * map into the queues, then runs the lowest-numbered task with the lock released, and repeats
 * until nothing is ready. Advancing time repeats this at each deadline up to the target.
 */
#include "platform/Dispatch/ManualDispatch.h"

#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Dispatch/RunningQueues.h"

namespace ferrovel::platform {

namespace detail {

namespace {
// Clamps instead of wrapping, so a huge delay means "practically never" and not a deadline in the
// past: max - 10 plus 20 gives max, where plain addition would give 9. The test subtracts from the
// maximum because a + b could itself overflow.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}
}  // namespace

class ManualQueue;
struct ManualTimerState;

using DeadlineKey = std::pair<uint64_t, uint64_t>;  // deadline, scheduling order

// Set either task or timer: fireDueLocked takes an entry without a timer as asyncAfter work.
struct Scheduled {
    std::shared_ptr<ManualQueue> queue;
    DispatchTask task;                        // asyncAfter work
    std::shared_ptr<ManualTimerState> timer;  // or a timer's next firing
};

// Everything below is guarded by ManualCore::lock.
struct ManualTimerState {
    std::shared_ptr<ManualQueue> queue;
    DispatchTask handler;
    uint64_t intervalNanos = 0;
    bool cancelled = false;
    // True while the handler executes outside the lock, which tells cancel() not to destroy the
    // function being run.
    bool firing = false;
    std::optional<DeadlineKey> key;  // its entry in ManualCore::scheduled while armed
};

struct ManualCore {
    std::shared_ptr<ManualClock> clock;
    mutable std::mutex lock;
    // One counter numbers both posted tasks and scheduled entries, so it orders tasks across
    // queues and breaks ties between equal deadlines.
    uint64_t nextSeq = 0;
    // Goes false once, in the factory's destructor; queues and timers that outlive the factory
    // still share this core and check the flag before adding work.
    bool alive = true;
    bool draining = false;
    // One entry per queued task: its posting order and its queue (the task is at that queue's front
    // once every earlier entry has run).
    std::map<uint64_t, std::shared_ptr<ManualQueue>> ready;
    std::map<DeadlineKey, Scheduled> scheduled;
    std::function<void()> onPost;

    void enqueueLocked(const std::shared_ptr<ManualQueue>& queue, DispatchTask task);
    // Moves everything due at the current time into its queue, earliest deadline first.
    void fireDueLocked();
    size_t drain();
    void runTimer(const std::shared_ptr<ManualTimerState>& timer);
};

class ManualQueue final : public DispatchQueue, public std::enable_shared_from_this<ManualQueue> {
public:
    // The queue owns a reference to the core, and pending entries in the core own the queue. The
    // cycle lasts only while work is pending, and the factory's destructor breaks what is left of
    // it.
    ManualQueue(std::shared_ptr<ManualCore> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    void async(DispatchTask task) override {
        std::function<void()> told;
        {
            std::lock_guard g(core_->lock);
            if (!core_->alive) return;
            core_->enqueueLocked(shared_from_this(), std::move(task));
            // Copied under the lock and called after it is released, so the observer may post or
            // replace itself, and a concurrent setOnPost cannot destroy it during the call.
            told = core_->onPost;
        }
        if (told) told();
    }

    // Takes over the queue's waiting tasks, runs them in order and then runs the given task. Tasks
    // posted to this queue meanwhile stay queued for a later drain or sync, and due timers still
    // in the scheduled map are not picked up. If an earlier task throws, the exception reaches the
    // caller and the given task does not run.
    void sync(const DispatchTask& task) override {
        if (isCurrent()) throw DispatchError("sync onto queue " + label_ + " from a task already running on it");
        // What was queued here before the sync runs first, so the queue's order holds.
        std::deque<std::pair<uint64_t, DispatchTask>> earlier;
        {
            std::lock_guard g(core_->lock);
            earlier.swap(items);
            // Entries in ready must match queued items one to one, since drain takes the front
            // item of the queue an entry names without checking that there is one.
            for (auto& item : earlier) core_->ready.erase(item.first);
        }
        detail::RunningQueues::Scope running(this);
        while (!earlier.empty()) {
            DispatchTask next = std::move(earlier.front().second);
            earlier.pop_front();
            try {
                next();
            } catch (...) {
                // Put back what did not run yet, in its original place.
                std::lock_guard g(core_->lock);
                // Walking backwards with push_front keeps the order. If tasks 4, 6 and 9 were
                // taken and 4 throws, 9 and then 6 go to the front, ahead of a 12 posted
                // meanwhile. The one that threw is not put back.
                for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
                    core_->ready.emplace(it->first, shared_from_this());
                    items.push_front(std::move(*it));
                }
                throw;
            }
        }
        task();
    }

    void asyncAfter(uint64_t delayNanos, DispatchTask task) override {
        std::lock_guard g(core_->lock);
        if (!core_->alive) return;
        // A delay of 0 still waits for the next fireDueLocked, which gives the task a fresh
        // sequence number, so a task posted with async in between runs first.
        const uint64_t deadline = saturatingAdd(core_->clock->uptimeNanos(), delayNanos);
        core_->scheduled.emplace(DeadlineKey{deadline, core_->nextSeq++},
                                 Scheduled{shared_from_this(), std::move(task), nullptr});
    }

    std::shared_ptr<DispatchTimer> makeTimer(uint64_t initialDelayNanos, uint64_t intervalNanos, uint64_t,
                                             DispatchTask handler) override;

    bool isCurrent() const override { return detail::RunningQueues::contains(this); }

    // Guarded by ManualCore::lock.
    std::deque<std::pair<uint64_t, DispatchTask>> items;

private:
    std::shared_ptr<ManualCore> core_;
    std::string label_;
};

// The handle a caller holds. Scheduled entries refer to the ManualTimerState and not to this
// object, so a pending firing does not keep the handle alive and dropping it really stops the
// timer.
class ManualTimer final : public DispatchTimer {
public:
    ManualTimer(std::shared_ptr<ManualCore> core, std::shared_ptr<ManualTimerState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    // Dropping the last reference stops the timer.
    ~ManualTimer() override { cancel(); }

    void cancel() override {
        // Both locals are declared outside the locked block so that the handler and the entry are
        // destroyed after unlocking; destructors of captured values may post or cancel, which
        // takes the same lock.
        DispatchTask released;
        std::optional<Scheduled> entry;
        {
            std::lock_guard g(core_->lock);
            if (state_->cancelled) return;
            // A firing already queued stays in its queue, but runTimer sees this flag and skips
            // the handler. drain still counts it as a task run.
            state_->cancelled = true;
            if (state_->key) {
                auto node = core_->scheduled.extract(*state_->key);
                if (!node.empty()) entry = std::move(node.mapped());
                state_->key.reset();
            }
            // A handler that is running right now is released once it returns.
            if (!state_->firing) released.swap(state_->handler);
        }
    }

    bool isCancelled() const override {
        std::lock_guard g(core_->lock);
        return state_->cancelled;
    }

private:
    std::shared_ptr<ManualCore> core_;
    std::shared_ptr<ManualTimerState> state_;
};

std::shared_ptr<DispatchTimer> ManualQueue::makeTimer(uint64_t initialDelayNanos, uint64_t intervalNanos, uint64_t,
                                                      DispatchTask handler) {
    auto state = std::make_shared<ManualTimerState>();
    state->queue = shared_from_this();
    state->handler = std::move(handler);
    state->intervalNanos = intervalNanos;
    {
        std::lock_guard g(core_->lock);
        if (core_->alive) {
            const DeadlineKey key{saturatingAdd(core_->clock->uptimeNanos(), initialDelayNanos), core_->nextSeq++};
            state->key = key;
            core_->scheduled.emplace(key, Scheduled{shared_from_this(), nullptr, state});
        } else {
            // With the factory gone the timer starts out cancelled, so the caller still gets a
            // valid object that never fires.
            state->cancelled = true;
        }
    }
    return std::make_shared<ManualTimer>(core_, state);
}

// The caller holds the lock. The same number goes into both containers, which keeps the lowest
// entry in ready pointing at the front of its queue.
void ManualCore::enqueueLocked(const std::shared_ptr<ManualQueue>& queue, DispatchTask task) {
    const uint64_t seq = nextSeq++;
    queue->items.emplace_back(seq, std::move(task));
    ready.emplace(seq, queue);
}

void ManualCore::fireDueLocked() {
    const uint64_t now = clock->uptimeNanos();
    while (!scheduled.empty() && scheduled.begin()->first.first <= now) {
        auto node = scheduled.extract(scheduled.begin());
        const uint64_t deadline = node.key().first;
        Scheduled& entry = node.mapped();
        if (!entry.timer) {
            enqueueLocked(entry.queue, std::move(entry.task));
            continue;
        }
        auto timer = entry.timer;
        timer->key.reset();
        if (timer->cancelled) continue;
        if (timer->intervalNanos > 0) {
            // Re-arming from the deadline makes missed periods catch up. With a deadline of 10, an
            // interval of 5 and the clock at 22, this loop queues firings for 10, 15 and 20 and
            // leaves the timer armed for 25.
            const DeadlineKey key{saturatingAdd(deadline, timer->intervalNanos), nextSeq++};
            timer->key = key;
            scheduled.emplace(key, Scheduled{entry.queue, nullptr, timer});
        }
        // The raw this stays valid because the captured timer state holds its queue, which holds
        // the core.
        enqueueLocked(entry.queue, [this, timer] { runTimer(timer); });
    }
}

// Runs one queued firing. The handler is called without the lock, so it may post work or cancel
// its own timer.
void ManualCore::runTimer(const std::shared_ptr<ManualTimerState>& timer) {
    {
        std::lock_guard g(lock);
        if (timer->cancelled || !timer->handler) return;
        timer->firing = true;
    }
    auto finish = [&] {
        // Declared before the guard, so it is destroyed after the lock is released.
        DispatchTask released;
        std::lock_guard g(lock);
        timer->firing = false;
        // A cancelled or one-shot timer never runs again: let go of what its handler holds.
        if (timer->cancelled || (timer->intervalNanos == 0 && !timer->key)) released.swap(timer->handler);
    };
    try {
        timer->handler();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// Runs until nothing is ready at the current time. The lock is retaken for each task, so work
// posted by a task or by another thread is seen on the next pass. If a task throws, it is already
// off its queue and the remaining tasks stay for a later call.
size_t ManualCore::drain() {
    size_t ran = 0;
    for (;;) {
        std::unique_lock l(lock);
        fireDueLocked();
        if (ready.empty()) break;
        auto queue = ready.begin()->second;
        ready.erase(ready.begin());
        DispatchTask task = std::move(queue->items.front().second);
        queue->items.pop_front();
        l.unlock();
        {
            detail::RunningQueues::Scope running(queue.get());
            task();
        }
        ++ran;
    }
    return ran;
}

}  // namespace detail

namespace {
// Refuses a nested runUntilIdle/advance: a task that drives the clock would run itself re-entrantly.
class DrainGuard {
public:
    explicit DrainGuard(detail::ManualCore& core) : core_(core) {
        std::lock_guard g(core_.lock);
        // Throwing from the constructor means this guard's destructor does not run, so the outer
        // drive keeps its draining flag.
        if (core_.draining) throw DispatchError("runUntilIdle or advance called from inside a manual queue task");
        core_.draining = true;
    }
    ~DrainGuard() {
        std::lock_guard g(core_.lock);
        core_.draining = false;
    }

private:
    detail::ManualCore& core_;
};
}  // namespace

ManualDispatchQueueFactory::ManualDispatchQueueFactory(uint64_t startUptimeNanos)
    : ManualDispatchQueueFactory(std::make_shared<ManualClock>(startUptimeNanos)) {}

ManualDispatchQueueFactory::ManualDispatchQueueFactory(std::shared_ptr<ManualClock> clock)
    : core_(std::make_shared<detail::ManualCore>()) {
    core_->clock = std::move(clock);
    main_ = std::make_shared<detail::ManualQueue>(core_, "main");
}

ManualDispatchQueueFactory::~ManualDispatchQueueFactory() {
    // Pending work may hold queues that hold the core: drop it all here to break those cycles,
    // destroying it outside the lock since destructors of captured values may post again.
    std::map<uint64_t, std::shared_ptr<detail::ManualQueue>> ready;
    std::map<detail::DeadlineKey, detail::Scheduled> scheduled;
    std::vector<std::deque<std::pair<uint64_t, DispatchTask>>> items;
    {
        std::lock_guard g(core_->lock);
        core_->alive = false;
        ready.swap(core_->ready);
        scheduled.swap(core_->scheduled);
        for (auto& [seq, queue] : ready) {
            // A queue with several ready tasks appears here once per task; its items are moved out
            // the first time and the later visits find it empty.
            if (!queue->items.empty()) items.push_back(std::move(queue->items));
            queue->items.clear();
        }
        for (auto& [key, entry] : scheduled) {
            if (entry.timer) entry.timer->key.reset();
        }
    }
}

std::shared_ptr<DispatchQueue> ManualDispatchQueueFactory::makeQueue(const std::string& label) {
    return std::make_shared<detail::ManualQueue>(core_, label);
}

std::shared_ptr<DispatchQueue> ManualDispatchQueueFactory::mainQueue() { return main_; }

void ManualDispatchQueueFactory::setOnPost(std::function<void()> observer) {
    // Outlives the guard below, so the old observer and its captures are destroyed without the
    // lock.
    std::function<void()> previous;
    std::lock_guard g(core_->lock);
    previous = std::exchange(core_->onPost, std::move(observer));
}

bool ManualDispatchQueueFactory::isMainThread() const {
    return std::this_thread::get_id() == testThread_;
}

std::shared_ptr<Clock> ManualDispatchQueueFactory::clock() { return core_->clock; }

std::shared_ptr<ManualClock> ManualDispatchQueueFactory::manualClock() const { return core_->clock; }

size_t ManualDispatchQueueFactory::runUntilIdle() {
    DrainGuard guard(*core_);
    return core_->drain();
}

// Steps from deadline to deadline so that handlers see the clock at their due time. From 100,
// advance(50) with a timer first due at 120 and repeating every 20 stops at 120 and 140, then ends
// at 150. Work scheduled on the way is included if it falls due by the target.
size_t ManualDispatchQueueFactory::advance(uint64_t nanos) {
    DrainGuard guard(*core_);
    auto& clock = *core_->clock;
    const uint64_t target = detail::saturatingAdd(clock.uptimeNanos(), nanos);
    size_t ran = core_->drain();
    for (;;) {
        std::optional<uint64_t> next = nextDeadlineNanos();
        if (!next || *next > target) break;
        const uint64_t now = clock.uptimeNanos();
        // A task can move the shared clock itself, and the unsigned difference would wrap if the
        // deadline had already passed.
        if (*next > now) clock.advance(*next - now);
        ran += core_->drain();
    }
    const uint64_t now = clock.uptimeNanos();
    if (target > now) clock.advance(target - now);
    ran += core_->drain();
    return ran;
}

size_t ManualDispatchQueueFactory::pendingTaskCount() const {
    std::lock_guard g(core_->lock);
    size_t count = core_->ready.size();
    const uint64_t now = core_->clock->uptimeNanos();
    // The map is sorted by deadline, so the first future entry ends the count. A repeating timer
    // several periods overdue counts once, as it has a single entry.
    for (const auto& [key, entry] : core_->scheduled) {
        if (key.first > now) break;
        ++count;
    }
    return count;
}

std::optional<uint64_t> ManualDispatchQueueFactory::nextDeadlineNanos() const {
    std::lock_guard g(core_->lock);
    if (core_->scheduled.empty()) return std::nullopt;
    return core_->scheduled.begin()->first.first;
}

}  // namespace ferrovel::platform
