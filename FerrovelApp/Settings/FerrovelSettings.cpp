#include "FerrovelApp/Settings/FerrovelSettings.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel::FerrovelSettings {
namespace {

// The switches that read as on when nothing is stored or registered under them.
bool absentGivesTrue(const DefaultsStore& defaults, const char* key) {
    return !defaults.hasObject(key) || defaults.boolForKey(key);
}

HotkeyCombo hotkey(const DefaultsStore& defaults, const char* key, HotkeyCombo fallback) {
    if (auto text = defaults.stringForKey(key))
        if (auto decoded = HotkeyCombo::fromEncoded(*text))
            return *decoded;
    return fallback;
}

int64_t atLeastOne(const DefaultsStore& defaults, const char* key, int64_t fallback) {
    const int64_t value = defaults.integerForKey(key);
    return value < 1 ? fallback : value;
}

double sensitivity(const DefaultsStore& defaults, const char* key, double fallback, double low, double high) {
    if (!defaults.hasObject(key))
        return fallback;
    const double value = defaults.doubleForKey(key);
    if (!std::isfinite(value) || value <= 0)
        return fallback;
    return std::clamp(value, low, high);
}

std::string folder(const DefaultsStore& defaults, const char* key, std::string (*fallback)()) {
    auto text = defaults.stringForKey(key);
    if (text && !text->empty())
        return *text;
    return fallback();
}

std::string homeText() {
    try {
        return platform::homeFolder().string();
    } catch (const platform::PrivateFolderError&) {
        // No home folder at all: the folder settings are then plain names below the root, which
        // whoever uses them reports as unwritable.
        return std::string();
    }
}

}  // namespace

HotkeyCombo controlHotkey(const DefaultsStore& d) {
    return hotkey(d, SettingsKey::controlHotkey, HotkeyCombo::defaultReturnPanic());
}
HotkeyCombo jumpHotkey(const DefaultsStore& d) {
    return hotkey(d, SettingsKey::jumpHotkey, HotkeyCombo::defaultJump());
}
HotkeyCombo lockHotkey(const DefaultsStore& d) {
    return hotkey(d, SettingsKey::lockHotkey, HotkeyCombo::defaultLock());
}

double edgeDwellSeconds(const DefaultsStore& d) {
    constexpr double fallback = 0.12;
    if (!d.hasObject(SettingsKey::pushThroughThreshold))
        return fallback;
    const double value = d.doubleForKey(SettingsKey::pushThroughThreshold);
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, 0.0, maximumEdgeDwellSeconds);
}
bool pushThroughFrictionEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::pushThroughFriction);
}
bool easyEdgeCrossingEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::easyEdgeCrossing);
}
bool edgePeekEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::edgePeek);
}
bool arrivalRippleEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::arrivalRipple);
}
bool arrivalNoticeEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::arrivalNotice);
}

bool clipboardShareEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::clipboardShareEnabled);
}
int64_t clipboardMaxBytes(const DefaultsStore& d) {
    return atLeastOne(d, SettingsKey::clipboardMaxBytes, defaultClipboardMaxBytes);
}
ClipboardDirection clipboardDirection(const DefaultsStore& d) {
    auto text = d.stringForKey(SettingsKey::clipboardDirection);
    return text && *text == "oneWay" ? ClipboardDirection::oneWay : ClipboardDirection::twoWay;
}

bool selectToCopyEnabled(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::selectToCopyEnabled);
}
bool selectToCopyShowHUD(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::selectToCopyShowHUD);
}
SelectToCopyAccuracy selectToCopyAccuracy(const DefaultsStore& d) {
    auto text = d.stringForKey(SettingsKey::selectToCopyAccuracy);
    auto accuracy = text ? SelectToCopyAccuracyFromRaw(*text) : std::nullopt;
    return accuracy.value_or(SelectToCopyAccuracy::balanced);
}
bool selectToCopySkipWhenEditing(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::selectToCopySkipWhenEditing);
}

bool showPeerNameInMenuBar(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::showPeerNameInMenuBar);
}
bool inputSharingPaused(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::inputSharingPaused);
}
void setInputSharingPaused(bool paused, DefaultsStore& d) {
    d.set(SettingsKey::inputSharingPaused, paused);
}

bool transferAutoAccept(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::transferAutoAccept);
}
std::string transferDestinationPath(const DefaultsStore& d) {
    return folder(d, SettingsKey::transferDestinationPath, defaultTransferDestinationPath);
}
bool transferNotify(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::transferNotify);
}
bool fileDragAcrossScreens(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::fileDragAcrossScreens);
}
std::string broadcastDisplayName(const DefaultsStore& d) {
    return UnicodeText::trimmingWhiteSpace(d.stringForKey(SettingsKey::broadcastDisplayName).value_or(""));
}

bool forwardPowerSystemKeys(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::forwardPowerSystemKeys);
}
bool dualPathMotion(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::dualPathMotion);
}
PointerDevicePreference pointerInputDevice(const DefaultsStore& d) {
    auto text = d.stringForKey(SettingsKey::pointerInputDevice);
    auto preference = text ? PointerDevicePreferenceFromRaw(*text) : std::nullopt;
    return preference.value_or(defaultPointerDevicePreference);
}
double trackpadSensitivity(const DefaultsStore& d) {
    return sensitivity(d, SettingsKey::pointerTrackpadSensitivity, 1.0, 0.3, 1.5);
}
double scrollRemoteSensitivity(const DefaultsStore& d) {
    return sensitivity(d, SettingsKey::scrollRemoteSensitivity, 1.1, 0.5, 1.5);
}

bool wakeOnLANEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::wakeOnLANEnabled);
}
bool autoWakeEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::autoWakeEnabled);
}
bool meshSleepSyncEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::meshSleepSyncEnabled);
}
bool lockSyncEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::lockSyncEnabled);
}
bool lockSyncAllowIncoming(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::lockSyncAllowIncoming);
}
bool sleepSyncEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::sleepSyncEnabled);
}
bool sleepSyncAllowIncoming(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::sleepSyncAllowIncoming);
}
int64_t meshIdleThresholdSec(const DefaultsStore& d) {
    return atLeastOne(d, SettingsKey::meshIdleThresholdSec, 900);
}
bool meshDimWhenHeldAwakeEnabled(const DefaultsStore& d) {
    return d.boolForKey(SettingsKey::meshDimWhenHeldAwake);
}

bool showNotchDropZone(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::showNotchDropZone);
}
bool revealNotchDropReceivesInFinder(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::revealNotchDropReceivesInFinder);
}
bool openNotchDropLinks(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::openNotchDropLinks);
}
bool autoCheckForUpdates(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::autoCheckForUpdates);
}
bool nativeDragHandoff(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::nativeDragHandoff);
}
bool quickShareDriveChannelEnabled(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::quickShareDriveChannelEnabled);
}
bool quickShareMasterEnabled(const DefaultsStore& d) {
    const auto value = d.object(SettingsKey::quickShareMasterEnabled);
    const std::optional<bool> on = value ? value->asBool() : std::nullopt;
    return on.value_or(true);
}
bool quickShareAutoMount(const DefaultsStore& d) {
    return absentGivesTrue(d, SettingsKey::quickShareAutoMount);
}
std::string quickShareMountPoint(const DefaultsStore& d) {
    return folder(d, SettingsKey::quickShareMountPoint, defaultQuickShareMountPoint);
}

// Plain concatenation: the home folder's text as it stands, never normalised.
std::string defaultTransferDestinationPath() {
    return homeText() + "/Ferrovel";
}
std::string defaultQuickShareMountPoint() {
    return homeText() + "/Ferrovel Drive";
}

}  // namespace ferrovel::FerrovelSettings
