#include "FerrovelApp/SettingsWindow/SettingsResetPlan.h"

#include "FerrovelApp/Settings/AppAppearanceSetting.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"

namespace ferrovel::SettingsResetPlan {

std::vector<std::string> keys(SettingsTab tab) {
    using namespace SettingsKey;
    switch (tab) {
        case SettingsTab::general:
            return {appLanguage, appearance, showMenuBarIcon, showPeerNameInMenuBar, broadcastDisplayName};
        case SettingsTab::wakeSleep:
            return {wakeOnLANEnabled,      autoWakeEnabled,      meshSleepSyncEnabled,
                    meshIdleThresholdSec,  meshDimWhenHeldAwake, lockSyncEnabled,
                    lockSyncAllowIncoming, sleepSyncEnabled,     sleepSyncAllowIncoming};
        case SettingsTab::controlEdges:
            return {controlHotkey,
                    jumpHotkey,
                    lockHotkey,
                    pushThroughThreshold,
                    pushThroughFriction,
                    easyEdgeCrossing,
                    edgePeek,
                    arrivalRipple,
                    arrivalNotice,
                    pointerTrackpadSensitivity,
                    pointerInputDevice,
                    scrollRemoteSensitivity};
        case SettingsTab::sharing:
            return {clipboardShareEnabled,
                    clipboardDirection,
                    clipboardMaxBytes,
                    transferAutoAccept,
                    transferDestinationPath,
                    transferNotify,
                    fileDragAcrossScreens,
                    showNotchDropZone,
                    revealNotchDropReceivesInFinder,
                    openNotchDropLinks,
                    quickShareDriveChannelEnabled,
                    quickShareMasterEnabled,
                    quickShareAutoMount,
                    quickShareMountPoint};
        case SettingsTab::selectToCopy:
            return {selectToCopyEnabled, selectToCopyShowHUD, selectToCopyAccuracy,
                    selectToCopySkipWhenEditing};
        case SettingsTab::privacy:
            return {pauseInPasswordFields, skipSecretClipboardItems};
        case SettingsTab::about:
            return {autoCheckForUpdates};
        case SettingsTab::macs:
        case SettingsTab::lockLogin:
        case SettingsTab::network:
            return {};
    }
    return {};
}

void reset(SettingsTab tab, platform::DefaultsStore& defaults,
           const std::function<void(const std::string& appearance)>& applyAppearance,
           const std::function<void(const std::string& notification)>& post) {
    for (const std::string& key : keys(tab))
        defaults.remove(key);
    if (tab != SettingsTab::general)
        return;
    defaults.remove(interfaceLanguageOverride);
    if (applyAppearance)
        applyAppearance(AppAppearanceSetting::currentText(defaults));
    if (post)
        post(ferrovelResetMenuBarIcon);
}

}  // namespace ferrovel::SettingsResetPlan
