#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Foundation/Defaults.h"

// The appearance setting: follow the system, or force the light or the dark look.
namespace ferrovel::AppAppearanceSetting {

inline constexpr const char* system = "system";
inline constexpr const char* light = "light";
inline constexpr const char* dark = "dark";

// What a stored text asks of the application's look.
enum class Appearance : uint8_t { followSystem, light, dark };

// "light" and "dark" force that look; any other text, "system" among them, follows the system.
Appearance appearanceFor(std::string_view text);
// The stored text of the setting, "system" when there is none.
std::string currentText(const platform::DefaultsStore& defaults);

}  // namespace ferrovel::AppAppearanceSetting
