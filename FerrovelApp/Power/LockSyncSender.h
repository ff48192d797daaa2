#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelApp/Power/LockBroadcastRecord.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Asks the paired Macs to lock when the user, working at this Mac, locks it: one second after a
// lock edge it decides, from the input idle time read at the edge, whether the lock was the user's
// own (recent input, no sleep around it, no peer's request just before) and broadcasts if so. An
// unlock within that second cancels the decision.
class LockSyncSender : public std::enable_shared_from_this<LockSyncSender> {
public:
    static constexpr double decisionDelaySeconds = 1.0;
    // A will-sleep signal this long before the lock edge (or any time after it) marks the lock as
    // the sleep's own.
    static constexpr uint64_t sleepSeenWindowNanos = 1'000'000'000ULL;

    using Cancel = std::function<void()>;
    using Schedule = std::function<Cancel(double seconds, std::function<void()> action)>;

    struct Inputs {
        std::function<bool()> settingOn;
        std::function<double()> secondsSinceLastInput;
        std::function<std::optional<double>()> secondsSincePeerRequestedLock;
        std::function<uint64_t()> nowNanos;
        Schedule schedule;
        std::function<void()> broadcast;
        std::shared_ptr<LockBroadcastRecord> lockBroadcasts;
    };

    // locked: the session's lock state at start-up when it could be read; none leaves it unknown, so
    // the first report of a lock is an edge.
    static std::shared_ptr<LockSyncSender> make(Inputs inputs, std::optional<bool> locked = std::nullopt);
    // Cancels a pending decision.
    ~LockSyncSender();
    LockSyncSender(const LockSyncSender&) = delete;
    LockSyncSender& operator=(const LockSyncSender&) = delete;

    // The screen was locked (true) or unlocked (false).
    void handleLockChange(bool locked);
    // The system is about to sleep.
    void noteSleepSignal();

    // A schedule that runs each action on this queue after the delay unless cancelled first.
    static Schedule scheduleAfter(std::shared_ptr<platform::DispatchQueue> queue);

private:
    explicit LockSyncSender(Inputs inputs, std::optional<bool> locked);
    void decide(uint64_t generation, uint64_t edgeNanos, double idleSeconds);

    const Inputs inputs_;
    std::mutex lock_;
    std::optional<bool> locked_;
    uint64_t generation_ = 0;
    std::optional<uint64_t> lastSleepSignalNanos_;
    Cancel cancelPending_;
};

}  // namespace ferrovel
