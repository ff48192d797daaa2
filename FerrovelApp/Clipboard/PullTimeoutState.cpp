/*
 * Keeps one cancellable timer per key and makes sure a stale one does nothing. arm() records a
 * generation under the lock, schedules outside it, then takes the lock again to store the token;
 * fire() and cancel() erase the entry. The entry's generation, not the timer's cancellation,
 * decides whether an action runs, so a timer that goes off after cancel() has removed its entry
 * has no effect.
 */
#include "FerrovelApp/Clipboard/PullTimeoutState.h"

#include "FerrovelApp/Clipboard/ClipboardPollLoop.h"

namespace ferrovel {

namespace {

class TimerPullTimeoutToken final : public PullTimeoutCancelling {
public:
    explicit TimerPullTimeoutToken(std::shared_ptr<platform::DispatchTimer> timer)
        : timer_(std::move(timer)) {}
    ~TimerPullTimeoutToken() override { timer_->cancel(); }
    void cancel() override { timer_->cancel(); }

private:
    std::shared_ptr<platform::DispatchTimer> timer_;
};

}  // namespace

SystemPullTimeoutScheduler::SystemPullTimeoutScheduler(platform::DispatchQueueFactory& queues)
    : queue_(queues.makeQueue(queueLabel)) {}

std::shared_ptr<PullTimeoutCancelling> SystemPullTimeoutScheduler::schedule(double afterSeconds,
                                                                            std::function<void()> action) {
    auto timer =
        queue_->makeTimer(SystemClipboardPollScheduler::delayNanos(afterSeconds), 0, 0, std::move(action));
    return std::make_shared<TimerPullTimeoutToken>(std::move(timer));
}

std::shared_ptr<PullTimeoutState> PullTimeoutState::make(std::shared_ptr<PullTimeoutScheduling> scheduler) {
    return std::shared_ptr<PullTimeoutState>(new PullTimeoutState(std::move(scheduler)));
}

void PullTimeoutState::arm(const PullKey2& key, double afterSeconds, std::function<void()> onFire) {
    uint64_t generation = 0;
    std::shared_ptr<PullTimeoutCancelling> replaced;
    std::shared_ptr<PullTimeoutScheduling> scheduler;
    {
        std::lock_guard lock(mutex_);
        generation = ++nextGeneration_;
        auto& entry = entries_[key];
        replaced = std::move(entry.token);
        entry = Entry{generation, nullptr};
        scheduler = storedScheduler_;
    }
    if (replaced)
        replaced->cancel();
    replaced.reset();

    std::weak_ptr<PullTimeoutState> weak = weak_from_this();
    // Holding the state weakly lets it go while timers are pending. Example: arming a key twice
    // gives generations 1 and 2; if the first timer still goes off, fire(key, 1) finds 2 in the
    // entry and onFire is skipped.
    auto token = scheduler->schedule(afterSeconds, [weak, key, generation, onFire = std::move(onFire)] {
        auto self = weak.lock();
        if (self && self->fire(key, generation))
            onFire();
    });
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        // The timer may fire, or the key be cancelled or armed again, between the two locked
        // sections; storing the token regardless could attach it to another arming.
        if (it != entries_.end() && it->second.generation == generation) {
            it->second.token = std::move(token);
            return;
        }
    }
    // Cancelled or armed again meanwhile (or already fired).
    token->cancel();
}

void PullTimeoutState::cancel(const PullKey2& key) {
    std::shared_ptr<PullTimeoutCancelling> token;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        // Null when arm() has not stored its token yet; arm() then finds the entry gone and
        // cancels the token itself.
        token = std::move(it->second.token);
        entries_.erase(it);
    }
    if (token)
        token->cancel();
}

bool PullTimeoutState::fire(const PullKey2& key, uint64_t generation) {
    std::shared_ptr<PullTimeoutCancelling> token;  // let go of after the lock
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation)
        return false;
    token = std::move(it->second.token);
    entries_.erase(it);
    return true;
}

size_t PullTimeoutState::armedCount() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace ferrovel
