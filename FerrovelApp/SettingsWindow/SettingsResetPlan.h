#pragma once
#include <functional>
#include <string>
#include <vector>

#include "FerrovelApp/SettingsWindow/SettingsTab.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// What "Reset to Defaults" does for each pane of the Settings window.
namespace SettingsResetPlan {

// The application's own interface-language override, removed with the General pane's keys.
inline constexpr const char* interfaceLanguageOverride = "AppleLanguages";

// The stored keys the pane's reset removes, so each reads its registered default again; empty for a
// pane without stored settings (it shows no reset button).
std::vector<std::string> keys(SettingsTab tab);

// Removes the pane's keys. For General also removes the interface-language override, hands the
// appearance's stored text ("system" when none is left) to `applyAppearance` and posts the
// menu-bar icon's reset notice with `post`. Touches no other key.
void reset(SettingsTab tab, platform::DefaultsStore& defaults,
           const std::function<void(const std::string& appearance)>& applyAppearance,
           const std::function<void(const std::string& notification)>& post);

}  // namespace SettingsResetPlan

}  // namespace ferrovel
