/*
 * Turns reports of screen locking and unlocking into at most one delayed decision on whether to
 * ask the peers to lock. A lock edge reads the clock and the idle time, takes a new generation
 * number and schedules decide. An unlock raises the generation and cancels what is pending, so a
 * decision that still runs finds a different number and stops. lock_ guards the mutable state
 * shared by these paths, and the callbacks in inputs_ and the cancel functions are called with it
 * released.
 */
#include "FerrovelApp/Power/LockSyncSender.h"

#include <cmath>

#include "FerrovelNet/Power/LockSyncPolicy.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("app.ferrovel", "lock-sync");
    return logger;
}

}  // namespace

std::shared_ptr<LockSyncSender> LockSyncSender::make(Inputs inputs, std::optional<bool> locked) {
    return std::shared_ptr<LockSyncSender>(new LockSyncSender(std::move(inputs), locked));
}

LockSyncSender::LockSyncSender(Inputs inputs, std::optional<bool> locked)
    : inputs_(std::move(inputs)), locked_(locked) {}

LockSyncSender::~LockSyncSender() {
    Cancel pending;
    {
        std::lock_guard guard(lock_);
        pending = std::move(cancelPending_);
    }
    if (pending)
        pending();
}

void LockSyncSender::handleLockChange(bool locked) {
    std::optional<bool> previous;
    {
        std::lock_guard guard(lock_);
        previous = locked_;
        locked_ = locked;
    }
    if (!locked) {
        Cancel pending;
        {
            std::lock_guard guard(lock_);
            ++generation_;
            pending = std::exchange(cancelPending_, nullptr);
        }
        if (pending)
            pending();
        return;
    }
    // A repeated lock report leaves the decision already pending as it is.
    if (previous == true)
        return;
    // Idle time is read now because it keeps growing while the decision waits: 0.5 s at the edge
    // would read as 1.5 s a second later.
    const uint64_t edgeNanos = inputs_.nowNanos();
    const double idle = inputs_.secondsSinceLastInput();
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = ++generation_;
    }
    std::weak_ptr<LockSyncSender> weak = weak_from_this();
    Cancel cancel = inputs_.schedule(decisionDelaySeconds, [weak, generation, edgeNanos, idle] {
        if (auto self = weak.lock())
            self->decide(generation, edgeNanos, idle);
    });
    Cancel replaced;
    bool overtaken = false;
    {
        std::lock_guard guard(lock_);
        if (generation_ == generation)
            replaced = std::exchange(cancelPending_, cancel);
        else
            overtaken = true;
    }
    // An unlock that came after the generation was taken but before the cancel function was stored
    // found nothing to cancel, so the overtaken decision is cancelled here instead.
    if (replaced)
        replaced();
    if (overtaken && cancel)
        cancel();
}

void LockSyncSender::decide(uint64_t generation, uint64_t edgeNanos, double idleSeconds) {
    std::optional<bool> locked;
    std::optional<uint64_t> lastSleep;
    Cancel spent;
    {
        std::lock_guard guard(lock_);
        if (generation_ != generation)
            return;
        spent = std::exchange(cancelPending_, nullptr);  // this decision's own, not called
        locked = locked_;
        lastSleep = lastSleepSignalNanos_;
    }
    // handleLockChange stores the state and raises the generation in separate locked steps. If an
    // unlock falls between the two for a lock, the generation still matches here but the state
    // reads unlocked.
    if (locked != true)
        return;
    // An edge at 5'000'000'000 ns counts sleep signals from 4'000'000'000 on; one before the first
    // second starts at 0, as the unsigned subtraction would wrap.
    const uint64_t windowStart = edgeNanos >= sleepSeenWindowNanos ? edgeNanos - sleepSeenWindowNanos : 0;
    const bool sleepSeen = lastSleep && *lastSleep >= windowStart;
    const bool broadcast = LockSyncPolicy::shouldBroadcast(
        inputs_.settingOn(), false, true, idleSeconds, sleepSeen, inputs_.secondsSincePeerRequestedLock());
    log().notice("lock edge: broadcast={} idle={:f}s sleep={}", broadcast, idleSeconds, sleepSeen);
    if (!broadcast)
        return;
    inputs_.lockBroadcasts->stamp();
    inputs_.broadcast();
}

void LockSyncSender::noteSleepSignal() {
    const uint64_t now = inputs_.nowNanos();
    std::lock_guard guard(lock_);
    lastSleepSignalNanos_ = now;
}

LockSyncSender::Schedule LockSyncSender::scheduleAfter(std::shared_ptr<platform::DispatchQueue> queue) {
    return [queue = std::move(queue)](double seconds, std::function<void()> action) -> Cancel {
        struct Flag {
            std::mutex lock;
            bool cancelled = false;
        };
        auto flag = std::make_shared<Flag>();
        // NaN, infinite and negative delays become 0, since converting NaN or a negative value
        // such as -1e9 to an unsigned integer is undefined.
        const double clamped = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
        // The flag's mutex is released before the action runs, so an action may call its own
        // cancel without deadlock. A cancel after the check comes too late to stop it.
        queue->asyncAfter(static_cast<uint64_t>(clamped * 1e9), [flag, action = std::move(action)] {
            {
                std::lock_guard guard(flag->lock);
                if (flag->cancelled)
                    return;
            }
            action();
        });
        return [flag] {
            std::lock_guard guard(flag->lock);
            flag->cancelled = true;
        };
    };
}

}  // namespace ferrovel
