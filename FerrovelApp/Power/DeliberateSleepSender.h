#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/Power/LockBroadcastRecord.h"

namespace ferrovel {

// When the system is about to sleep, asks the paired Macs to lock and to sleep too, if the user was
// at this Mac in the last 30 s (a deliberate sleep, not an idle one) and no peer asked for a lock or
// a sleep in the last 10 s (not an echo). The lock request is skipped when the lock-edge path sent
// one less than 10 s ago.
class DeliberateSleepSender {
public:
    struct Inputs {
        std::function<bool()> lockSettingOn;
        std::function<double()> secondsSinceLastInput;
        std::function<std::optional<double>()> secondsSincePeerRequestedLock;
        std::function<void()> broadcastLock;
        std::function<bool()> sleepSettingOn;
        std::function<std::optional<double>()> secondsSincePeerRequestedSleep;
        std::function<void()> broadcastSleep;
        std::shared_ptr<LockBroadcastRecord> lockBroadcasts;
    };

    explicit DeliberateSleepSender(Inputs inputs) : inputs_(std::move(inputs)) {}

    void handleSystemWillSleep();

private:
    const Inputs inputs_;
};

}  // namespace ferrovel
