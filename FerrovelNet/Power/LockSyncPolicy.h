#pragma once
// When a lock or a deliberate sleep on one Mac is worth telling the peers, and when a peer's request is
// obeyed: pure predicates over caller-measured seconds, resisting echoes, duplicates and requests from a
// peer that the user is driving from here. An absent time means the event never happened.

#include <optional>

namespace ferrovel {

struct LockSyncPolicy {
    static constexpr double recentInputWindowSeconds = 5;
    static constexpr double sleepCancelWindowSeconds = 1;
    static constexpr double echoWindowSeconds = 10;
    static constexpr double duplicateRequestWindowSeconds = 1;
    static constexpr double deliberateSleepInputWindowSeconds = 30;
    static constexpr double recentlyControllingWindowSeconds = 5;

    static bool isDuplicateRequest(std::optional<double> secondsSinceLastAdmit);
    static bool shouldBroadcast(bool settingOn, bool wasLocked, bool nowLocked, double secondsSinceLastInput,
                                bool sleepSeenWithinWindow, std::optional<double> secondsSincePeerRequestedLock);
    static bool shouldBroadcastLockOnSleep(bool settingOn, double secondsSinceLastInput,
                                           std::optional<double> secondsSincePeerRequest);
    static bool isDeliberateSleep(double secondsSinceLastInput);
    static bool shouldLockOnRequest(bool peerAdvertised, bool consent, bool alreadyLocked);
    static bool isDrivingRequester(std::optional<double> secondsSinceControllingRequester);
};

struct SleepSyncPolicy {
    static constexpr double recentlyControllingWindowSeconds = 5;
    static constexpr double duplicateRequestWindowSeconds = 5;

    static bool shouldSleepOnRequest(bool peerAdvertised, bool consent,
                                     std::optional<double> secondsSinceControllingRequester,
                                     std::optional<double> secondsSinceLastAdmit);
    static bool shouldBroadcast(bool settingOn, double secondsSinceLastInput,
                                std::optional<double> secondsSincePeerRequest);
};

}  // namespace ferrovel
