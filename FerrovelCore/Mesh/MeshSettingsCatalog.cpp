#include "FerrovelCore/Mesh/MeshSettingsCatalog.h"

namespace ferrovel {

const std::set<std::string>& MeshSettingsCatalog::syncKeys() {
    static const std::set<std::string> keys{
        "app.ferrovel.settings.clipboardShareEnabled",
        "app.ferrovel.settings.clipboardDirection",
        "app.ferrovel.settings.clipboardMaxBytes",
        "app.ferrovel.settings.selectToCopyEnabled",
        "app.ferrovel.settings.selectToCopySkipWhenEditing",
        "app.ferrovel.settings.selectToCopyAccuracy",
        "app.ferrovel.settings.selectToCopyShowHUD",
        "app.ferrovel.advanced.wakeOnLANEnabled",
        "app.ferrovel.advanced.autoWakeEnabled",
        "app.ferrovel.advanced.meshSleepSyncEnabled",
        "app.ferrovel.advanced.meshIdleThresholdSec",
        "app.ferrovel.advanced.meshDimWhenHeldAwake",
        "app.ferrovel.advanced.lockSyncEnabled",
        "app.ferrovel.advanced.sleepSyncEnabled",
        "app.ferrovel.settings.quickShareMasterEnabled",
        "app.ferrovel.settings.controlHotkey",
        "app.ferrovel.settings.jumpHotkey",
        "app.ferrovel.settings.quickShareAutoMount",
        "app.ferrovel.settings.transferAutoAccept",
        "app.ferrovel.settings.transferNotify",
        "app.ferrovel.settings.fileDragAcrossScreens",
        "app.ferrovel.settings.showNotchDropZone",
        "app.ferrovel.settings.revealNotchDropReceivesInFinder",
        "app.ferrovel.settings.openNotchDropLinks",
        "app.ferrovel.settings.showPeerNameInMenuBar",
        "app.ferrovel.settings.pushThroughFriction",
        "app.ferrovel.settings.pushThroughThreshold",
        "app.ferrovel.settings.easyEdgeCrossing",
        "app.ferrovel.settings.edgePeek",
        "app.ferrovel.settings.arrivalRipple",
        "app.ferrovel.settings.arrivalNotice",
        "app.ferrovel.settings.pointerInputDevice",
        "app.ferrovel.settings.pointerTrackpadSensitivity",
        "app.ferrovel.settings.lockHotkey",
    };
    return keys;
}

const std::set<std::string>& MeshSettingsCatalog::localOnlyKeys() {
    static const std::set<std::string> keys{
        "app.ferrovel.settings.meshSettingsStamps",
        "app.ferrovel.settings.scrollRemoteSensitivity",
        "app.ferrovel.settings.showMenuBarIcon",
        "app.ferrovel.settings.appearance",
        "app.ferrovel.settings.appLanguage",
        "app.ferrovel.settings.broadcastDisplayName",
        "app.ferrovel.settings.transferDestinationPath",
        "app.ferrovel.settings.quickShareMountPoint",
        "app.ferrovel.settings.quickShareRecords",
        "app.ferrovel.settings.dualPathMotion",
        "app.ferrovel.settings.inputSharingPaused",
        "app.ferrovel.settings.autoCheckForUpdates",
        "app.ferrovel.settings.pauseInPasswordFields",
        "app.ferrovel.settings.skipSecretClipboardItems",
        "app.ferrovel.settings.nativeDragHandoff",
        "app.ferrovel.settings.forwardPowerSystemKeys",
        "ferrovel.mesh.arrangement",
        "ferrovel.mesh.layoutMemory",
        "app.ferrovel.advanced.lockSyncAllowIncoming",
        "app.ferrovel.advanced.sleepSyncAllowIncoming",
    };
    return keys;
}

const std::set<std::string>& MeshSettingsCatalog::debouncedKeys() {
    static const std::set<std::string> keys{
        "app.ferrovel.settings.pushThroughThreshold",
        "app.ferrovel.settings.pointerTrackpadSensitivity",
    };
    return keys;
}

bool MeshSettingsCatalog::isSyncKey(const std::string& key) { return syncKeys().count(key) != 0; }

std::optional<std::string> MeshSettingsCatalog::masterKey(const std::string& key) {
    static const std::map<std::string, std::string> masters{
        {"app.ferrovel.settings.selectToCopySkipWhenEditing", "app.ferrovel.settings.selectToCopyEnabled"},
        {"app.ferrovel.settings.selectToCopyAccuracy", "app.ferrovel.settings.selectToCopyEnabled"},
        {"app.ferrovel.settings.selectToCopyShowHUD", "app.ferrovel.settings.selectToCopyEnabled"},
        {"app.ferrovel.advanced.autoWakeEnabled", "app.ferrovel.advanced.wakeOnLANEnabled"},
        {"app.ferrovel.advanced.meshIdleThresholdSec", "app.ferrovel.advanced.meshSleepSyncEnabled"},
        {"app.ferrovel.advanced.meshDimWhenHeldAwake", "app.ferrovel.advanced.meshSleepSyncEnabled"},
        {"app.ferrovel.settings.quickShareAutoMount", "app.ferrovel.settings.quickShareMasterEnabled"},
    };
    auto it = masters.find(key);
    if (it == masters.end()) return std::nullopt;
    return it->second;
}

bool MeshSettingsCatalog::shouldSync(const std::string& key, const MasterStates& masterStates) {
    if (!isSyncKey(key)) return false;
    if (localOnlyKeys().count(key) != 0) return false;
    auto master = masterKey(key);
    if (!master) return true;
    auto state = masterStates.find(*master);
    return state != masterStates.end() && state->second;
}

bool MeshSettingsCatalog::shouldSend(const std::string& key, const MasterStates& masterStates) {
    return shouldSync(key, masterStates);
}

bool MeshSettingsCatalog::shouldApply(const std::string& key, const MasterStates& masterStates) {
    return shouldSync(key, masterStates);
}

}  // namespace ferrovel
