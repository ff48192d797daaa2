/*
 * Passes each choice straight to its cell in the shared core without telling any session or
 * waiting for one, so a new value counts from the next read of that cell.
 */
#include "FerrovelNet/Manager/ManagerLocalPreferences.h"

#include "FerrovelNet/Manager/ManagerCore.h"

namespace ferrovel {

void ManagerLocalPreferences::setLockSyncConsent(bool allowed) {
    core().lockSyncConsent = allowed;
}

void ManagerLocalPreferences::setSleepSyncConsent(bool allowed) {
    core().sleepSyncConsent = allowed;
}

bool ManagerLocalPreferences::lockSyncConsent() {
    return core().lockSyncConsent.load();
}

bool ManagerLocalPreferences::sleepSyncConsent() {
    return core().sleepSyncConsent.load();
}

void ManagerLocalPreferences::setLocalInputSharingPaused(bool paused) {
    core().inputSharingPaused = paused;
}

}  // namespace ferrovel
