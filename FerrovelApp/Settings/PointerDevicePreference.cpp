#include "FerrovelApp/Settings/PointerDevicePreference.h"

namespace ferrovel {

std::string_view rawValue(PointerDevicePreference preference) {
    switch (preference) {
        case PointerDevicePreference::automatic:
            return "auto";
        case PointerDevicePreference::trackpad:
            return "trackpad";
        case PointerDevicePreference::mouse:
            return "mouse";
    }
    return "auto";
}

std::optional<PointerDevicePreference> PointerDevicePreferenceFromRaw(std::string_view raw) {
    for (PointerDevicePreference preference : allPointerDevicePreferences)
        if (rawValue(preference) == raw)
            return preference;
    return std::nullopt;
}

}  // namespace ferrovel
