#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrovel {

// Which pointing device the user says drives the remote pointer; "auto" lets the app tell from the
// events. Stored as its raw text. (The automatic case cannot be spelt auto in C++.)
enum class PointerDevicePreference : uint8_t { automatic, trackpad, mouse };

inline constexpr std::array<PointerDevicePreference, 3> allPointerDevicePreferences = {
    PointerDevicePreference::automatic, PointerDevicePreference::trackpad, PointerDevicePreference::mouse};
inline constexpr PointerDevicePreference defaultPointerDevicePreference = PointerDevicePreference::automatic;

// "auto", "trackpad" or "mouse".
std::string_view rawValue(PointerDevicePreference preference);
// The case whose raw text this is exactly; none for any other text.
std::optional<PointerDevicePreference> PointerDevicePreferenceFromRaw(std::string_view raw);

}  // namespace ferrovel
