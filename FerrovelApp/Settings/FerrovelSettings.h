#pragma once
#include <cstdint>
#include <string>

#include "FerrovelApp/SelectToCopy/SelectToCopyAccuracy.h"
#include "FerrovelApp/Settings/PointerDevicePreference.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Input/HotkeyCombo.h"
#include "platform/Foundation/Defaults.h"

// The typed readers of the settings. Each one looks its key up afresh in the store it is given and
// absorbs a missing, mistyped or out-of-range value into the setting's default, so every part of
// the app reads a setting the same way and sees a change at its next read.
namespace ferrovel::FerrovelSettings {

// The clipboard size cap when the user has set none (1 MiB).
inline constexpr int64_t defaultClipboardMaxBytes = 1'048'576;
// The longest edge dwell (push-through) time the edge settings offer, in seconds.
inline constexpr double maximumEdgeDwellSeconds = 1.0;
// Posted when the dual-path motion setting changes; the app model re-reads the setting, or takes the
// Boolean under "enabled" when the notice carries one.
inline constexpr const char* dualPathMotionChangedNotification = "app.ferrovel.dualPathMotionChanged";

using platform::DefaultsStore;

// Hotkeys: the stored hotkey when it decodes, else the row's default.
HotkeyCombo controlHotkey(const DefaultsStore& defaults);
HotkeyCombo jumpHotkey(const DefaultsStore& defaults);
HotkeyCombo lockHotkey(const DefaultsStore& defaults);

// Edge crossing.
double edgeDwellSeconds(const DefaultsStore& defaults);  // 0...1; absent or not finite gives 0.12
bool pushThroughFrictionEnabled(const DefaultsStore& defaults);
bool easyEdgeCrossingEnabled(const DefaultsStore& defaults);
bool edgePeekEnabled(const DefaultsStore& defaults);
bool arrivalRippleEnabled(const DefaultsStore& defaults);
bool arrivalNoticeEnabled(const DefaultsStore& defaults);

// Clipboard.
bool clipboardShareEnabled(const DefaultsStore& defaults);
int64_t clipboardMaxBytes(const DefaultsStore& defaults);              // below 1 gives 1 MiB; no upper bound
ClipboardDirection clipboardDirection(const DefaultsStore& defaults);  // only "oneWay" gives one way

// Copy on select.
bool selectToCopyEnabled(const DefaultsStore& defaults);
bool selectToCopyShowHUD(const DefaultsStore& defaults);
SelectToCopyAccuracy selectToCopyAccuracy(const DefaultsStore& defaults);  // unknown gives balanced
bool selectToCopySkipWhenEditing(const DefaultsStore& defaults);

// Menu bar and input sharing.
bool showPeerNameInMenuBar(const DefaultsStore& defaults);
bool inputSharingPaused(const DefaultsStore& defaults);
void setInputSharingPaused(bool paused, DefaultsStore& defaults);

// Transfers and naming.
bool transferAutoAccept(const DefaultsStore& defaults);
std::string transferDestinationPath(const DefaultsStore& defaults);  // empty gives home + "/Ferrovel"
bool transferNotify(const DefaultsStore& defaults);
bool fileDragAcrossScreens(const DefaultsStore& defaults);
std::string broadcastDisplayName(const DefaultsStore& defaults);  // trimmed; "" when absent

// Pointer and keys.
bool forwardPowerSystemKeys(const DefaultsStore& defaults);
bool dualPathMotion(const DefaultsStore& defaults);
PointerDevicePreference pointerInputDevice(const DefaultsStore& defaults);
double trackpadSensitivity(const DefaultsStore& defaults);      // 0.3...1.5, else 1.0
double scrollRemoteSensitivity(const DefaultsStore& defaults);  // 0.5...1.5, else 1.1

// Wake, sleep and lock.
bool wakeOnLANEnabled(const DefaultsStore& defaults);
bool autoWakeEnabled(const DefaultsStore& defaults);
bool meshSleepSyncEnabled(const DefaultsStore& defaults);
bool lockSyncEnabled(const DefaultsStore& defaults);
bool lockSyncAllowIncoming(const DefaultsStore& defaults);
bool sleepSyncEnabled(const DefaultsStore& defaults);
bool sleepSyncAllowIncoming(const DefaultsStore& defaults);
int64_t meshIdleThresholdSec(const DefaultsStore& defaults);  // below 1 gives 900; no upper bound
bool meshDimWhenHeldAwakeEnabled(const DefaultsStore& defaults);

// Notch drops, updates, drags and the shared drive.
bool showNotchDropZone(const DefaultsStore& defaults);
bool revealNotchDropReceivesInFinder(const DefaultsStore& defaults);
bool openNotchDropLinks(const DefaultsStore& defaults);
bool autoCheckForUpdates(const DefaultsStore& defaults);
bool nativeDragHandoff(const DefaultsStore& defaults);
bool quickShareDriveChannelEnabled(const DefaultsStore& defaults);
bool quickShareMasterEnabled(const DefaultsStore& defaults);  // only a stored Boolean false gives off
bool quickShareAutoMount(const DefaultsStore& defaults);
std::string quickShareMountPoint(const DefaultsStore& defaults);  // empty gives home + "/Ferrovel Drive"

// The folder defaults, from the home folder at the time of the call.
std::string defaultTransferDestinationPath();
std::string defaultQuickShareMountPoint();

}  // namespace ferrovel::FerrovelSettings
