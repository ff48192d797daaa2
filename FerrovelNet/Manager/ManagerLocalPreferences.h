#pragma once
// What the owner tells the manager of this Mac's own choices: whether it lets its peers lock its screen
// or put it to sleep, and whether the user paused input sharing (every session's heartbeat carries it).
// Any thread; each value is one atomic cell.
#include "FerrovelNet/Manager/ManagerPart.h"

namespace ferrovel {

class ManagerLocalPreferences : protected virtual ManagerPart {
public:
    void setLockSyncConsent(bool allowed);
    void setSleepSyncConsent(bool allowed);
    bool lockSyncConsent();
    bool sleepSyncConsent();
    void setLocalInputSharingPaused(bool paused);
};

}  // namespace ferrovel
