/*
 * Both functions only remove keys from the store they are given, reading nothing first, so calling
 * either one again changes nothing further.
 */
#include "FerrovelApp/Shell/MenuBarExtraInsertionPolicy.h"

namespace ferrovel {

void MenuBarExtraInsertionPolicy::clearLegacyMenuBarExtraVisibility(platform::DefaultsStore& defaults) {
    defaults.remove(statusItemVisibilityDefaultsKey);
}

void MenuBarExtraInsertionPolicy::clearStrandedStatusItemDefaults(platform::DefaultsStore& defaults) {
    defaults.remove(statusItemVisibilityDefaultsKey);
    defaults.remove(statusItemPreferredPositionDefaultsKey);
}

}  // namespace ferrovel
