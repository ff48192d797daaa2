#pragma once

namespace ferrovel::SettingsKey {

// The keys of the registered settings, each named by its last component, in the order of the
// registration table.
inline constexpr const char* controlHotkey = "app.ferrovel.settings.controlHotkey";
inline constexpr const char* jumpHotkey = "app.ferrovel.settings.jumpHotkey";
inline constexpr const char* lockHotkey = "app.ferrovel.settings.lockHotkey";
inline constexpr const char* pushThroughThreshold = "app.ferrovel.settings.pushThroughThreshold";
inline constexpr const char* pushThroughFriction = "app.ferrovel.settings.pushThroughFriction";
inline constexpr const char* easyEdgeCrossing = "app.ferrovel.settings.easyEdgeCrossing";
inline constexpr const char* edgePeek = "app.ferrovel.settings.edgePeek";
inline constexpr const char* arrivalRipple = "app.ferrovel.settings.arrivalRipple";
inline constexpr const char* arrivalNotice = "app.ferrovel.settings.arrivalNotice";
inline constexpr const char* clipboardShareEnabled = "app.ferrovel.settings.clipboardShareEnabled";
inline constexpr const char* clipboardMaxBytes = "app.ferrovel.settings.clipboardMaxBytes";
inline constexpr const char* clipboardDirection = "app.ferrovel.settings.clipboardDirection";
inline constexpr const char* selectToCopyEnabled = "app.ferrovel.settings.selectToCopyEnabled";
inline constexpr const char* selectToCopyShowHUD = "app.ferrovel.settings.selectToCopyShowHUD";
inline constexpr const char* selectToCopyAccuracy = "app.ferrovel.settings.selectToCopyAccuracy";
inline constexpr const char* selectToCopySkipWhenEditing =
    "app.ferrovel.settings.selectToCopySkipWhenEditing";
inline constexpr const char* pauseInPasswordFields = "app.ferrovel.settings.pauseInPasswordFields";
inline constexpr const char* skipSecretClipboardItems = "app.ferrovel.settings.skipSecretClipboardItems";
inline constexpr const char* fileDragAcrossScreens = "app.ferrovel.settings.fileDragAcrossScreens";
inline constexpr const char* appLanguage = "app.ferrovel.settings.appLanguage";
inline constexpr const char* appearance = "app.ferrovel.settings.appearance";
inline constexpr const char* showMenuBarIcon = "app.ferrovel.settings.showMenuBarIcon";
inline constexpr const char* showPeerNameInMenuBar = "app.ferrovel.settings.showPeerNameInMenuBar";
inline constexpr const char* inputSharingPaused = "app.ferrovel.settings.inputSharingPaused";
inline constexpr const char* transferAutoAccept = "app.ferrovel.settings.transferAutoAccept";
inline constexpr const char* transferDestinationPath = "app.ferrovel.settings.transferDestinationPath";
inline constexpr const char* transferNotify = "app.ferrovel.settings.transferNotify";
inline constexpr const char* broadcastDisplayName = "app.ferrovel.settings.broadcastDisplayName";
inline constexpr const char* forwardPowerSystemKeys = "app.ferrovel.settings.forwardPowerSystemKeys";
inline constexpr const char* dualPathMotion = "app.ferrovel.settings.dualPathMotion";
inline constexpr const char* pointerInputDevice = "app.ferrovel.settings.pointerInputDevice";
inline constexpr const char* pointerTrackpadSensitivity = "app.ferrovel.settings.pointerTrackpadSensitivity";
inline constexpr const char* scrollRemoteSensitivity = "app.ferrovel.settings.scrollRemoteSensitivity";
inline constexpr const char* wakeOnLANEnabled = "app.ferrovel.advanced.wakeOnLANEnabled";
inline constexpr const char* autoWakeEnabled = "app.ferrovel.advanced.autoWakeEnabled";
inline constexpr const char* meshSleepSyncEnabled = "app.ferrovel.advanced.meshSleepSyncEnabled";
inline constexpr const char* lockSyncEnabled = "app.ferrovel.advanced.lockSyncEnabled";
inline constexpr const char* lockSyncAllowIncoming = "app.ferrovel.advanced.lockSyncAllowIncoming";
inline constexpr const char* sleepSyncEnabled = "app.ferrovel.advanced.sleepSyncEnabled";
inline constexpr const char* sleepSyncAllowIncoming = "app.ferrovel.advanced.sleepSyncAllowIncoming";
inline constexpr const char* meshIdleThresholdSec = "app.ferrovel.advanced.meshIdleThresholdSec";
inline constexpr const char* meshDimWhenHeldAwake = "app.ferrovel.advanced.meshDimWhenHeldAwake";
inline constexpr const char* showNotchDropZone = "app.ferrovel.settings.showNotchDropZone";
inline constexpr const char* revealNotchDropReceivesInFinder =
    "app.ferrovel.settings.revealNotchDropReceivesInFinder";
inline constexpr const char* openNotchDropLinks = "app.ferrovel.settings.openNotchDropLinks";
inline constexpr const char* autoCheckForUpdates = "app.ferrovel.settings.autoCheckForUpdates";
inline constexpr const char* nativeDragHandoff = "app.ferrovel.settings.nativeDragHandoff";
inline constexpr const char* quickShareDriveChannelEnabled =
    "app.ferrovel.settings.quickShareDriveChannelEnabled";
inline constexpr const char* quickShareMasterEnabled = "app.ferrovel.settings.quickShareMasterEnabled";
inline constexpr const char* quickShareAutoMount = "app.ferrovel.settings.quickShareAutoMount";
inline constexpr const char* quickShareMountPoint = "app.ferrovel.settings.quickShareMountPoint";

// Keys of the settings namespace that are not registered: they stay absent until their owners write them.
inline constexpr const char* quickShareRecords = "app.ferrovel.settings.quickShareRecords";
inline constexpr const char* crashReportMode = "app.ferrovel.settings.crashReportMode";
inline constexpr const char* reportInstallID = "app.ferrovel.settings.reportInstallID";

}  // namespace ferrovel::SettingsKey
