/*
 * Turns a will-sleep notice into lock and sleep broadcasts, judging both from one reading of idle
 * time and peer requests.
 */
#include "FerrovelApp/Power/DeliberateSleepSender.h"

#include <algorithm>

#include "FerrovelNet/Power/LockSyncPolicy.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

void DeliberateSleepSender::handleSystemWillSleep() {
    static const platform::Logger log("app.ferrovel", "lock-sync");
    const double idle = inputs_.secondsSinceLastInput();
    const std::optional<double> lockRequested = inputs_.secondsSincePeerRequestedLock();
    const std::optional<double> sleepRequested = inputs_.secondsSincePeerRequestedSleep();
    std::optional<double> requested = lockRequested ? lockRequested : sleepRequested;
    // The more recent request decides whether this is an echo: 40 s and 3 s give 3.
    if (lockRequested && sleepRequested)
        requested = std::min(*lockRequested, *sleepRequested);

    const bool lock = LockSyncPolicy::shouldBroadcastLockOnSleep(inputs_.lockSettingOn(), idle, requested);
    const bool sleep = SleepSyncPolicy::shouldBroadcast(inputs_.sleepSettingOn(), idle, requested);
    // tryClaim stamps the record, so it runs only once the policy has agreed to a lock.
    const bool sent = lock && inputs_.lockBroadcasts->tryClaim();
    log.notice("will sleep: lock={} sent={} sleep={} idle={:f}s", lock, sent, sleep, idle);
    if (sent)
        inputs_.broadcastLock();
    if (sleep)
        inputs_.broadcastSleep();
}

}  // namespace ferrovel
