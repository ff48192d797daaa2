#include "FerrovelNet/Power/LockSyncPolicy.h"

#include <cmath>

namespace ferrovel {

namespace {

// Recent means finite, not negative and below the window: a clock step backwards or a missing
// measurement never passes for fresh input.
bool isRecent(double seconds, double window) { return std::isfinite(seconds) && seconds >= 0 && seconds < window; }

bool isWithin(std::optional<double> seconds, double window) { return seconds && *seconds < window; }

}  // namespace

bool LockSyncPolicy::isDuplicateRequest(std::optional<double> secondsSinceLastAdmit) {
    return isWithin(secondsSinceLastAdmit, duplicateRequestWindowSeconds);
}

bool LockSyncPolicy::shouldBroadcast(bool settingOn, bool wasLocked, bool nowLocked, double secondsSinceLastInput,
                                     bool sleepSeenWithinWindow, std::optional<double> secondsSincePeerRequestedLock) {
    return settingOn && !wasLocked && nowLocked && isRecent(secondsSinceLastInput, recentInputWindowSeconds) &&
           !sleepSeenWithinWindow && !isWithin(secondsSincePeerRequestedLock, echoWindowSeconds);
}

bool LockSyncPolicy::shouldBroadcastLockOnSleep(bool settingOn, double secondsSinceLastInput,
                                                std::optional<double> secondsSincePeerRequest) {
    return settingOn && isRecent(secondsSinceLastInput, deliberateSleepInputWindowSeconds) &&
           !isWithin(secondsSincePeerRequest, echoWindowSeconds);
}

bool LockSyncPolicy::isDeliberateSleep(double secondsSinceLastInput) {
    return isRecent(secondsSinceLastInput, deliberateSleepInputWindowSeconds);
}

bool LockSyncPolicy::shouldLockOnRequest(bool peerAdvertised, bool consent, bool alreadyLocked) {
    return peerAdvertised && consent && !alreadyLocked;
}

bool LockSyncPolicy::isDrivingRequester(std::optional<double> secondsSinceControllingRequester) {
    return isWithin(secondsSinceControllingRequester, recentlyControllingWindowSeconds);
}

bool SleepSyncPolicy::shouldSleepOnRequest(bool peerAdvertised, bool consent,
                                           std::optional<double> secondsSinceControllingRequester,
                                           std::optional<double> secondsSinceLastAdmit) {
    return peerAdvertised && consent && !isWithin(secondsSinceControllingRequester, recentlyControllingWindowSeconds) &&
           !isWithin(secondsSinceLastAdmit, duplicateRequestWindowSeconds);
}

bool SleepSyncPolicy::shouldBroadcast(bool settingOn, double secondsSinceLastInput,
                                      std::optional<double> secondsSincePeerRequest) {
    return settingOn && isRecent(secondsSinceLastInput, LockSyncPolicy::deliberateSleepInputWindowSeconds) &&
           !isWithin(secondsSincePeerRequest, LockSyncPolicy::echoWindowSeconds);
}

}  // namespace ferrovel
