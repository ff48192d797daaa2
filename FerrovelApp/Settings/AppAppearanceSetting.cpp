#include "FerrovelApp/Settings/AppAppearanceSetting.h"

#include "FerrovelApp/Settings/SettingsKey.h"

namespace ferrovel::AppAppearanceSetting {

Appearance appearanceFor(std::string_view text) {
    if (text == light)
        return Appearance::light;
    if (text == dark)
        return Appearance::dark;
    return Appearance::followSystem;
}

std::string currentText(const platform::DefaultsStore& defaults) {
    return defaults.stringForKey(SettingsKey::appearance).value_or(system);
}

}  // namespace ferrovel::AppAppearanceSetting
