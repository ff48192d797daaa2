/*
 * Limits how much work runs at once at three levels: a plain counter for connections, a budget of
 * requests and bytes with ordering rules, and a count shared through tickets. Both budgets queue
 * what does not fit and answer later through a callback, true for admitted and false for refused.
 * Admissions must be paired with a release, which is also what lets waiters in. State changes
 * happen under each object's mutex, and callbacks run after it is unlocked.
 */
#include "FerrovelDriveLegacySpike/RPC/InFlightBudget.h"

#include <algorithm>
#include <vector>

namespace ferrovel {

// A true result takes a place that the caller must give back once with release; a false one takes
// nothing.
bool ConnectionAdmission::tryAdmit() {
    std::lock_guard lock(mutex_);
    if (count_ >= limit_)
        return false;
    ++count_;
    return true;
}

void ConnectionAdmission::release() {
    std::lock_guard lock(mutex_);
    if (count_ > 0)
        --count_;
}

int64_t ConnectionAdmission::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// Limits below 1 are raised to 1, since a count limit of 0 would shut out every request except
// barriers.
InFlightBudget::InFlightBudget(int64_t maximumCount, int64_t maximumBytes)
    : maximumCount_(std::max<int64_t>(1, maximumCount)), maximumBytes_(std::max<int64_t>(1, maximumBytes)) {}

// Decides without changing anything; the caller holds mutex_. A barrier runs alone: it waits until
// nothing is active, and while it runs nothing else enters. An exclusive request waits only for
// another with the same key.
bool InFlightBudget::canAdmit(int64_t bytes, const RPCRequestSerialisation& s) const {
    using Kind = RPCRequestSerialisation::Kind;
    if (barrierActive_)
        return false;
    if (s.kind == Kind::barrier)
        return activeCount_ == 0;
    if (s.kind == Kind::exclusive && activeKeys_.count(s.key))
        return false;
    if (activeCount_ >= maximumCount_)
        return false;
    // A request larger than the whole byte limit could otherwise never run. With a limit of 100, a
    // request of 250 enters when idle, but 50 is refused while 60 are active.
    if (activeCount_ == 0)
        return true;
    return activeBytes_ + bytes <= maximumBytes_;
}

void InFlightBudget::admit(int64_t bytes, const RPCRequestSerialisation& s) {
    ++activeCount_;
    activeBytes_ += bytes;
    if (s.kind == RPCRequestSerialisation::Kind::barrier)
        barrierActive_ = true;
    if (s.kind == RPCRequestSerialisation::Kind::exclusive)
        activeKeys_.insert(s.key);
}

bool InFlightBudget::admitAtOnce(int64_t bytes, const RPCRequestSerialisation& s) {
    // Newcomers may not pass a non-empty queue even if they would fit, so a waiting barrier is not
    // starved by a stream of small requests.
    if (drained_ || !waiters_.empty() || !canAdmit(bytes, s))
        return false;
    admit(bytes, s);
    return true;
}

void InFlightBudget::acquire(int64_t bytes, const RPCRequestSerialisation& serialisation,
                             BudgetResume resume) {
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        admitted = admitAtOnce(bytes, serialisation);
        if (!admitted && !drained_) {
            waiters_.push_back({bytes, serialisation, std::move(resume)});
            return;
        }
    }
    // Runs unlocked because the callback may call back into this budget, and locking mutex_ twice
    // on one thread would deadlock. The callback was moved only on the path that returned, so it
    // is still intact here.
    resume(admitted);
}

bool InFlightBudget::tryAcquire(int64_t bytes, const RPCRequestSerialisation& serialisation) {
    std::lock_guard lock(mutex_);
    return admitAtOnce(bytes, serialisation);
}

// The bytes and serialisation must be those given at admission, or the totals and the key set
// drift.
void InFlightBudget::release(int64_t bytes, const RPCRequestSerialisation& serialisation) {
    std::vector<BudgetResume> admitted;
    {
        std::lock_guard lock(mutex_);
        activeCount_ = std::max<int64_t>(0, activeCount_ - 1);
        activeBytes_ = std::max<int64_t>(0, activeBytes_ - bytes);
        if (serialisation.kind == RPCRequestSerialisation::Kind::barrier)
            barrierActive_ = false;
        if (serialisation.kind == RPCRequestSerialisation::Kind::exclusive) {
            if (auto it = activeKeys_.find(serialisation.key); it != activeKeys_.end())
                activeKeys_.erase(it);
        }
        // Stops at the first waiter that does not fit, keeping arrival order. With a limit of 100,
        // 60 active and waiters of 30, 50 and 10, the 30 enters; the 50 does not, and the 10 stays
        // behind it.
        while (!waiters_.empty() && canAdmit(waiters_.front().bytes, waiters_.front().serialisation)) {
            // Charged under the lock, before the callback runs, so no other thread can claim the
            // same room.
            admit(waiters_.front().bytes, waiters_.front().serialisation);
            admitted.push_back(std::move(waiters_.front().resume));
            waiters_.pop_front();
        }
    }
    for (auto& resume : admitted)
        resume(true);
}

void InFlightBudget::drain() {
    std::deque<Waiter> taken;
    {
        std::lock_guard lock(mutex_);
        // Set in the same locked step as the swap, so no request can join the queue afterwards and
        // be left unanswered. Requests already admitted keep their share until they release it.
        drained_ = true;
        taken.swap(waiters_);
    }
    for (auto& waiter : taken)
        waiter.resume(false);
}

bool ServerInFlightBudget::admitAtOnce(const Ticket& ticket) {
    if (ticket.retired_ || !waiters_.empty() || active_ >= limit_)
        return false;
    peak_ = std::max(peak_, ++active_);
    return true;
}

// A ticket stores a single callback, so it must not wait twice at the same time: a second wait
// would overwrite the first callback.
void ServerInFlightBudget::acquire(const std::shared_ptr<Ticket>& ticket, BudgetResume resume) {
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        admitted = admitAtOnce(*ticket);
        if (!admitted && !ticket->retired_) {
            ticket->resume_ = std::move(resume);
            waiters_.push_back(ticket);
            return;
        }
    }
    resume(admitted);
}

bool ServerInFlightBudget::tryAcquire(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mutex_);
    return admitAtOnce(*ticket);
}

void ServerInFlightBudget::release() {
    BudgetResume next;
    {
        std::lock_guard lock(mutex_);
        active_ = std::max<int64_t>(0, active_ - 1);
        // The freed slot passes straight to the oldest waiter. Its ticket cannot be retired,
        // because retire takes a ticket out of the queue under this same lock.
        if (active_ < limit_ && !waiters_.empty()) {
            next = std::move(waiters_.front()->resume_);
            // A moved-from callable need not be empty, so it is cleared explicitly.
            waiters_.front()->resume_ = nullptr;
            waiters_.pop_front();
            peak_ = std::max(peak_, ++active_);
        }
    }
    if (next)
        next(true);
}

// Refuses the ticket's later requests and answers its waiting one with false. Slots it already
// holds stay counted in active_ until release is called for them.
void ServerInFlightBudget::retire(const std::shared_ptr<Ticket>& ticket) {
    BudgetResume pending;
    {
        std::lock_guard lock(mutex_);
        ticket->retired_ = true;
        if (auto it = std::find(waiters_.begin(), waiters_.end(), ticket); it != waiters_.end()) {
            waiters_.erase(it);
            pending = std::move(ticket->resume_);
            ticket->resume_ = nullptr;
        }
    }
    if (pending)
        pending(false);
}

int64_t ServerInFlightBudget::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

int64_t ServerInFlightBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace ferrovel
