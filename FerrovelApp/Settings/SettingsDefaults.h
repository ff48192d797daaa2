#pragma once
#include <array>

#include "platform/Foundation/Defaults.h"

namespace ferrovel::SettingsDefaults {

// Settings no version reads any more; every registration removes them, in this order.
inline constexpr std::array<const char*, 9> obsoleteKeys = {
    "app.ferrovel.settings.devUpdatePackagePath",     "app.ferrovel.settings.edgeLeftEnabled",
    "app.ferrovel.settings.edgeRightEnabled",         "app.ferrovel.settings.edgeTopEnabled",
    "app.ferrovel.settings.edgeBottomEnabled",        "app.ferrovel.settings.fileAskBeforeReceiving",
    "app.ferrovel.settings.transferPromptAboveBytes", "app.ferrovel.settings.preferAWDLNetwork",
    "app.ferrovel.migration.preferAWDLResetV1",
};

// The read-only select-to-copy switches that the accuracy setting replaced.
inline constexpr const char* legacySelectToCopyMultiClick =
    "app.ferrovel.settings.selectToCopyReadonlyMultiClick";
inline constexpr const char* legacySelectToCopyKeyboardSelect =
    "app.ferrovel.settings.selectToCopyReadonlyKeyboardSelect";
inline constexpr const char* legacySelectToCopyBoost = "app.ferrovel.settings.selectToCopyReadonlyBoost";

// Markers of the one-time migrations: true once the migration has started.
inline constexpr const char* selectToCopyFoldMarker = "app.ferrovel.migration.selectToCopyReadonlyFoldV1";
inline constexpr const char* clipboardCapMarker = "app.ferrovel.migration.clipboardCapLargeMarkV1";

// The clipboard cap that older versions' large choices become.
inline constexpr int64_t liftedClipboardMaxBytes = 33'554'432;

// The value every registered setting has until the user changes it: 51 entries, computed once per
// process (the folder defaults from the home folder, the display name from the host name).
const platform::DefaultsValue::Dictionary& registrationValues();

// Registers the table, removes the obsolete keys and runs the two one-time migrations. The launch
// calls it once with the application's store, before anything reads a setting.
void registerInto(platform::DefaultsStore& defaults);

}  // namespace ferrovel::SettingsDefaults
