#include "FerrovelApp/Settings/SettingsDefaults.h"

#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelCore/Input/HotkeyCombo.h"
#include "platform/Foundation/HostName.h"

namespace ferrovel::SettingsDefaults {
namespace {

using platform::DefaultsStore;
using platform::DefaultsValue;
namespace Key = SettingsKey;

DefaultsValue::Dictionary buildTable() {
    const std::vector<std::pair<const char*, DefaultsValue>> entries = {
        {Key::controlHotkey, HotkeyCombo::defaultReturnPanic().encoded()},
        {Key::jumpHotkey, HotkeyCombo::defaultJump().encoded()},
        {Key::lockHotkey, HotkeyCombo::defaultLock().encoded()},
        {Key::pushThroughThreshold, 0.12},
        {Key::pushThroughFriction, true},
        {Key::easyEdgeCrossing, true},
        {Key::edgePeek, true},
        {Key::arrivalRipple, true},
        {Key::arrivalNotice, true},
        {Key::clipboardShareEnabled, true},
        {Key::clipboardMaxBytes, FerrovelSettings::defaultClipboardMaxBytes},
        {Key::clipboardDirection, "twoWay"},
        {Key::selectToCopyEnabled, true},
        {Key::selectToCopyShowHUD, true},
        {Key::selectToCopyAccuracy, "balanced"},
        {Key::selectToCopySkipWhenEditing, true},
        {Key::pauseInPasswordFields, true},
        {Key::skipSecretClipboardItems, true},
        {Key::fileDragAcrossScreens, true},
        {Key::appLanguage, ""},
        {Key::appearance, "system"},
        {Key::showMenuBarIcon, true},
        {Key::showPeerNameInMenuBar, false},
        {Key::inputSharingPaused, false},
        {Key::transferAutoAccept, true},
        {Key::transferDestinationPath, FerrovelSettings::defaultTransferDestinationPath()},
        {Key::transferNotify, true},
        {Key::broadcastDisplayName, platform::localizedHostName().value_or("Mac")},
        {Key::forwardPowerSystemKeys, false},
        {Key::dualPathMotion, true},
        {Key::pointerInputDevice, "auto"},
        {Key::pointerTrackpadSensitivity, 1.0},
        {Key::scrollRemoteSensitivity, 1.1},
        {Key::wakeOnLANEnabled, false},
        {Key::autoWakeEnabled, true},
        {Key::meshSleepSyncEnabled, false},
        {Key::lockSyncEnabled, false},
        {Key::lockSyncAllowIncoming, false},
        {Key::sleepSyncEnabled, false},
        {Key::sleepSyncAllowIncoming, false},
        {Key::meshIdleThresholdSec, 900},
        {Key::meshDimWhenHeldAwake, false},
        {Key::showNotchDropZone, true},
        {Key::revealNotchDropReceivesInFinder, true},
        {Key::openNotchDropLinks, true},
        {Key::autoCheckForUpdates, true},
        {Key::nativeDragHandoff, true},
        {Key::quickShareDriveChannelEnabled, true},
        {Key::quickShareMasterEnabled, true},
        {Key::quickShareAutoMount, true},
        {Key::quickShareMountPoint, FerrovelSettings::defaultQuickShareMountPoint()},
    };
    return DefaultsValue::Dictionary(entries.begin(), entries.end());
}

void removeLegacySelectToCopyKeys(DefaultsStore& defaults) {
    defaults.remove(legacySelectToCopyMultiClick);
    defaults.remove(legacySelectToCopyKeyboardSelect);
    defaults.remove(legacySelectToCopyBoost);
}

// The old "boost" switch, when the user had turned it off, meant the precise accuracy; fold it in
// once and drop the old switches at every launch.
void foldSelectToCopySwitches(DefaultsStore& defaults) {
    if (defaults.boolForKey(selectToCopyFoldMarker)) {
        removeLegacySelectToCopyKeys(defaults);
        return;
    }
    // The marker goes first, so a launch interrupted half way never folds a second time.
    defaults.set(selectToCopyFoldMarker, true);
    const auto boost = defaults.object(legacySelectToCopyBoost);
    const bool boostOff = boost && boost->asBool() == std::optional<bool>(false);
    if (boostOff && FerrovelSettings::selectToCopyAccuracy(defaults) == SelectToCopyAccuracy::balanced)
        defaults.set(Key::selectToCopyAccuracy, std::string(rawValue(SelectToCopyAccuracy::precise)));
    removeLegacySelectToCopyKeys(defaults);
}

// A cap above 1 MiB from an older version becomes the one large cap offered now, 32 MiB, once; a
// large cap the user picks later stays, since the marker is set.
void liftLargeClipboardCap(DefaultsStore& defaults) {
    if (defaults.boolForKey(clipboardCapMarker))
        return;
    defaults.set(clipboardCapMarker, true);
    const int64_t cap = defaults.integerForKey(Key::clipboardMaxBytes);
    if (cap > FerrovelSettings::defaultClipboardMaxBytes && cap != liftedClipboardMaxBytes)
        defaults.set(Key::clipboardMaxBytes, liftedClipboardMaxBytes);
}

}  // namespace

const DefaultsValue::Dictionary& registrationValues() {
    static const DefaultsValue::Dictionary table = buildTable();
    return table;
}

void registerInto(DefaultsStore& defaults) {
    defaults.registerDefaults(registrationValues());
    for (const char* key : obsoleteKeys)
        defaults.remove(key);
    foldSelectToCopySwitches(defaults);
    liftLargeClipboardCap(defaults);
}

}  // namespace ferrovel::SettingsDefaults
