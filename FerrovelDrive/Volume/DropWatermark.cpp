/*
 * Keeps a durable byte count and a transfer state under one lock, and parks waiters in a map until
 * the count passes their offset, the transfer ends or a timer fires. Blocking readers sleep on a
 * Resumption, while the stall watch uses the same waiters with a callback in place of a sleeping
 * thread. Each state change follows one pattern: change the state and collect the due waiters
 * under lock_, release it, then resume them, because a resumed step may take lock_ again.
 * DropReadCoverage is separate and merges served byte ranges.
 */
#include "FerrovelDrive/Volume/DropWatermark.h"

#include <algorithm>
#include <utility>

namespace ferrovel {

void DropWatermark::Resumption::resume() {
    if (then) {
        // The callback is moved out before it runs, so a second resume() finds `then` empty and
        // cannot run it twice.
        std::exchange(then, nullptr)();
        return;
    }
    std::lock_guard guard(mutex);
    resumed = true;
    condition.notify_all();
}

void DropWatermark::Resumption::wait() {
    std::unique_lock guard(mutex);
    // The predicate on `resumed` covers a resume() that came before this wait, as well as spurious
    // wake-ups.
    condition.wait(guard, [this] { return resumed; });
}

std::shared_ptr<DropWatermark> DropWatermark::make(uint64_t total, std::shared_ptr<platform::DispatchQueue> timers) {
    return std::shared_ptr<DropWatermark>(new DropWatermark(total, std::move(timers)));
}

DropWatermark::DropWatermark(uint64_t total, std::shared_ptr<platform::DispatchQueue> timers)
    : timers_(std::move(timers)) {
    state_.total = total;
}

// By now weak_from_this() can no longer be locked, so a watch step woken from here does nothing;
// stopWatch cancels the timer itself.
DropWatermark::~DropWatermark() {
    disarmStallBound();
}

DropWatermarkSnapshot DropWatermark::snapshot() const {
    std::lock_guard guard(lock_);
    return {state_.durable, state_.total, state_.state};
}

template <typename Select>
std::vector<std::shared_ptr<DropWatermark::Resumption>> DropWatermark::sweep(State& state, Select select) {
    std::vector<std::shared_ptr<Resumption>> due;
    for (auto it = state.waiters.begin(); it != state.waiters.end();) {
        if (!select(it->second)) {
            ++it;
        } else if (it->second.continuation) {
            due.push_back(std::move(it->second.continuation));
            it = state.waiters.erase(it);
        } else {
            it->second.signalled = true;
            ++it;
        }
    }
    return due;
}

void DropWatermark::resumeAll(const std::vector<std::shared_ptr<Resumption>>& continuations) {
    for (const auto& continuation : continuations)
        continuation->resume();
}

// Reaching the total does not end the transfer: the state stays streaming until markComplete or
// markFailed.
uint64_t DropWatermark::recordAccepted(int64_t count) {
    std::vector<std::shared_ptr<Resumption>> due;
    uint64_t durable = 0;
    {
        std::lock_guard guard(lock_);
        if (count <= 0 || state_.state != DropTransferState::streaming)
            return state_.durable;
        uint64_t next = 0;
        // With 90 of 100 bytes durable, a count of 20 gives 110, which is capped to 100. A sum
        // that overflows 64 bits is capped the same way.
        if (__builtin_add_overflow(state_.durable, static_cast<uint64_t>(count), &next) || next > state_.total)
            next = state_.total;
        state_.durable = next;
        durable = next;
        // The comparison is strict because the byte at index `offset` is readable only once
        // durable is at least offset + 1.
        due = sweep(state_, [&](const Waiter& waiter) { return waiter.offset < durable; });
    }
    resumeAll(due);
    return durable;
}

void DropWatermark::markComplete() {
    std::vector<std::shared_ptr<Resumption>> due;
    {
        std::lock_guard guard(lock_);
        if (state_.state != DropTransferState::streaming)
            return;
        // With a total of 100, ending at 100 is complete and ending at 80 is failed. Either way
        // all waiters are released, since no more bytes will be counted.
        state_.state = state_.durable == state_.total ? DropTransferState::complete : DropTransferState::failed;
        due = sweep(state_, [](const Waiter&) { return true; });
    }
    resumeAll(due);
}

void DropWatermark::markFailed() {
    std::vector<std::shared_ptr<Resumption>> due;
    {
        std::lock_guard guard(lock_);
        if (state_.state == DropTransferState::failed)
            return;
        state_.state = DropTransferState::failed;
        due = sweep(state_, [](const Waiter&) { return true; });
    }
    resumeAll(due);
}

// Called by a waiter's timer. Timer and sweep race for the map entry under lock_, and whichever
// takes the continuation out resumes it; the other finds nothing.
void DropWatermark::expire(uint64_t waiterID) {
    std::shared_ptr<Resumption> due;
    {
        std::lock_guard guard(lock_);
        const auto found = state_.waiters.find(waiterID);
        if (found == state_.waiters.end())
            return;
        if (!found->second.continuation) {
            found->second.signalled = true;
            return;
        }
        due = std::move(found->second.continuation);
        state_.waiters.erase(found);
    }
    due->resume();
}

void DropWatermark::awaitDurable(uint64_t beyond, uint64_t withinNanos) { wait(beyond, withinNanos, 0); }

// Registers first, then starts the timer, then checks again before sleeping. Registering early
// lets a record, an end or a timer that comes in between leave its mark on the waiter.
void DropWatermark::wait(uint64_t beyond, uint64_t withinNanos, uint64_t watch) {
    uint64_t waiterID = 0;
    std::function<void()> hook;
    {
        std::lock_guard guard(lock_);
        // A nonzero `watch` at or below cancelledWatch belongs to a stopped stall watch and must
        // not wait.
        if (beyond < state_.durable || state_.state != DropTransferState::streaming ||
            (watch != 0 && watch <= state_.cancelledWatch))
            return;
        waiterID = state_.nextWaiterID++;
        state_.waiters.emplace(waiterID, Waiter{beyond, nullptr, false, watch});
        hook = registrationHook_;
    }
    // The limit: the timer holds the watermark weakly and expires the waiter when it fires.
    const std::weak_ptr<DropWatermark> weak = weak_from_this();
    const std::shared_ptr<platform::DispatchTimer> timer =
        timers_->makeTimer(withinNanos, 0, 0, [weak, waiterID] {
            if (const auto watermark = weak.lock())
                watermark->expire(waiterID);
        });
    if (hook)
        hook();
    std::shared_ptr<Resumption> continuation;
    {
        std::lock_guard guard(lock_);
        const auto found = state_.waiters.find(waiterID);
        // lock_ was free since registration, so each condition is tested again. Without this a
        // wake-up that found no continuation would be missed and the thread would sleep on.
        if (found == state_.waiters.end() || found->second.signalled || beyond < state_.durable ||
            state_.state != DropTransferState::streaming || (watch != 0 && watch <= state_.cancelledWatch)) {
            if (found != state_.waiters.end())
                state_.waiters.erase(found);
        } else {
            continuation = std::make_shared<Resumption>();
            found->second.continuation = continuation;
        }
    }
    // The thread sleeps without lock_, which the threads that wake it need.
    if (continuation)
        continuation->wait();
    timer->cancel();
}

DropStallOutcome DropWatermark::awaitSettlement(uint64_t stallNanos) { return settle(stallNanos, 0); }

// The limit applies to each interval, not to the whole wait: a slow transfer that keeps moving is
// waited for until it ends. The state is tested before the count, so an ended transfer is reported
// as settled and not as stalled.
DropStallOutcome DropWatermark::settle(uint64_t stallNanos, uint64_t watch) {
    uint64_t lastSeen = 0;
    {
        const DropWatermarkSnapshot now = snapshot();
        if (now.state != DropTransferState::streaming)
            return DropStallOutcome::settled(now.state);
        lastSeen = now.durable;
    }
    for (;;) {
        wait(lastSeen, stallNanos, watch);
        const DropWatermarkSnapshot now = snapshot();
        if (now.state != DropTransferState::streaming)
            return DropStallOutcome::settled(now.state);
        if (now.durable <= lastSeen)
            return DropStallOutcome::stalled(now.durable);
        lastSeen = now.durable;
    }
}

void DropWatermark::armStallBound(uint64_t stallNanos, std::function<void()> onStall) {
    auto watch = std::make_shared<StallWatch>();
    watch->stallNanos = stallNanos;
    watch->onStall = std::move(onStall);
    watch->lastSeen = snapshot().durable;
    std::shared_ptr<StallWatch> previous;
    {
        // Ids grow with each arming, so stopping the previous watch leaves the new one alone: with
        // watch 1 replaced by watch 2, cancelledWatch becomes 1 and 2 is still above it.
        std::lock_guard guard(stallBound_);
        watch->id = nextWatchID_++;
        previous = std::exchange(watch_, watch);
    }
    stopWatch(previous);
    watchInterval(watch);
}

void DropWatermark::disarmStallBound() {
    std::shared_ptr<StallWatch> taken;
    {
        std::lock_guard guard(stallBound_);
        taken = std::exchange(watch_, nullptr);
    }
    stopWatch(taken);
}

// Unlike wait(), the waiter has its continuation from the start, as no thread has to go to sleep.
// The watch's mutex and lock_ are taken one after the other, never nested.
void DropWatermark::watchInterval(const std::shared_ptr<StallWatch>& watch) {
    uint64_t waiterID = 0;
    auto continuation = std::make_shared<Resumption>();
    std::function<void()> hook;
    uint64_t lastSeen = 0;
    {
        std::lock_guard seen(watch->mutex);
        lastSeen = watch->lastSeen;
    }
    {
        std::lock_guard guard(lock_);
        // The same test stops a watch that was disarmed between two intervals, or before its first
        // one.
        if (state_.state != DropTransferState::streaming || watch->id <= state_.cancelledWatch)
            return;
        waiterID = state_.nextWaiterID++;
        // Woken from wherever the waiter is let go (a chunk's record, the end, the cancel, the timer);
        // the step it starts holds the watermark weakly.
        continuation->then = [weak = weak_from_this(), watch] {
            if (const auto watermark = weak.lock())
                watermark->watchWoke(watch);
        };
        state_.waiters.emplace(waiterID, Waiter{lastSeen, continuation, false, watch->id});
        hook = registrationHook_;
    }
    const std::weak_ptr<DropWatermark> weak = weak_from_this();
    std::shared_ptr<platform::DispatchTimer> timer =
        timers_->makeTimer(watch->stallNanos, 0, 0, [weak, waiterID] {
            if (const auto watermark = weak.lock())
                watermark->expire(waiterID);
        });
    std::shared_ptr<platform::DispatchTimer> earlier;
    {
        std::lock_guard seen(watch->mutex);
        earlier = std::exchange(watch->timer, timer);
    }
    // Progress can end an interval before its timer fires, so the timer that was in the slot is
    // cancelled here.
    if (earlier)
        earlier->cancel();
    if (hook)
        hook();
}

// Runs on whichever thread resumed the waiter and is not told why, so it works the reason out from
// the current state.
void DropWatermark::watchWoke(const std::shared_ptr<StallWatch>& watch) {
    DropWatermarkSnapshot now;
    bool cancelled = false;
    {
        std::lock_guard guard(lock_);
        now = {state_.durable, state_.total, state_.state};
        cancelled = watch->id <= state_.cancelledWatch;
    }
    if (cancelled || now.state != DropTransferState::streaming) {
        std::shared_ptr<platform::DispatchTimer> timer;
        {
            std::lock_guard seen(watch->mutex);
            timer = std::exchange(watch->timer, nullptr);
        }
        if (timer)
            timer->cancel();
        return;
    }
    bool stalled = false;
    {
        std::lock_guard seen(watch->mutex);
        // With lastSeen at 40, a durable count of 40 is a stall, while 55 starts a new interval
        // measured from 55. After a stall no interval follows, so onStall runs at most once per
        // arming.
        stalled = now.durable <= watch->lastSeen;
        watch->lastSeen = now.durable;
    }
    if (!stalled) {
        watchInterval(watch);
        return;
    }
    if (watch->onStall)
        watch->onStall();
}

void DropWatermark::stopWatch(const std::shared_ptr<StallWatch>& watch) {
    if (!watch)
        return;
    std::vector<std::shared_ptr<Resumption>> due;
    {
        std::lock_guard guard(lock_);
        // Raising the mark and sweeping under one hold of lock_ leaves no gap for a new interval
        // to register. The maximum keeps the mark from going back when an older watch is stopped
        // late.
        state_.cancelledWatch = std::max(state_.cancelledWatch, watch->id);
        // Readers carry watch 0 and are left waiting.
        due = sweep(state_, [&](const Waiter& waiter) { return waiter.watch != 0 && waiter.watch <= watch->id; });
    }
    resumeAll(due);
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard seen(watch->mutex);
        timer = std::exchange(watch->timer, nullptr);
    }
    if (timer)
        timer->cancel();
}

void DropWatermark::setRegistrationHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    registrationHook_ = std::move(hook);
}

size_t DropWatermark::pendingWaiterCount() const {
    // A flagged waiter still counts until its own thread removes it.
    std::lock_guard guard(lock_);
    return state_.waiters.size();
}

// Keeps the ranges sorted, with a gap between neighbours, by merging those that overlap or touch.
// With [0,10) and [20,30), recording offset 10 and count 10 joins both into [0,30).
void DropReadCoverage::record(uint64_t offset, int64_t count) {
    uint64_t end = 0;
    if (count <= 0 || __builtin_add_overflow(offset, static_cast<uint64_t>(count), &end))
        return;
    uint64_t start = offset;
    // The first range whose upper bound reaches the new start.
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                                  [](const std::pair<uint64_t, uint64_t>& range, uint64_t value) {
                                      return range.second < value;
                                  });
    auto last = first;
    while (last != ranges_.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    const auto at = ranges_.erase(first, last);
    ranges_.insert(at, {start, end});
    // One call adds at most one range, so only the highest one is cut off here.
    if (ranges_.size() > maximumRanges) {
        ranges_.resize(maximumRanges);
        isTruncated_ = true;
    }
}

bool DropReadCoverage::covers(uint64_t total) const {
    // Touching ranges are always merged, so full coverage can only sit in the first range: [0,50)
    // and [60,100) do not cover 100.
    return total != 0 && !ranges_.empty() && ranges_.front().first == 0 && ranges_.front().second >= total;
}

}  // namespace ferrovel
