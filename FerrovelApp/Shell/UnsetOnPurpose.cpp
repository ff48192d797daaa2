#include "FerrovelApp/Shell/UnsetOnPurpose.h"

#include <array>

namespace ferrovel {

namespace {

constexpr std::string_view noPrivacyPage =
    "this desktop has no settings page for Accessibility or Input Monitoring to open: the permission "
    "banner shows no button";

constexpr std::array<UnsetOnPurpose, 8> list{{
    {"MenuBarPanel.operations", "showSettingsWindow",
     "the status-item panel opens Settings through its panel actions"},
    {"MenuBarPanel.operations", "closeHostWindow",
     "the status-item panel closes through its panel actions' dismiss"},
    {"MenuBarPanel.operations", "openPermissionSettings", noPrivacyPage},
    {"MenuBarPanel.feed", "showSettingsWindow",
     "the status-item panel opens Settings through its panel actions"},
    {"MenuBarPanel.feed", "workspace", noPrivacyPage},
    {"GeneralPane.services", "shippedLocalizations",
     "the program ships no translations: the interface language offers the system's choice alone"},
    {"NetworkPane.services", "source", "the pane reads the app model it is given as every other pane does"},
    {"NotchDrop.dependencies", "onStateChanged",
     "a watcher of the notch panel's state: the coordinator renders the panel itself and nothing else in the "
     "program follows it"},
}};

}  // namespace

std::span<const UnsetOnPurpose> unsetOnPurpose() {
    return list;
}

std::string_view unsetOnPurposeReason(std::string_view feed, std::string_view member) {
    for (const UnsetOnPurpose& entry : list)
        if (entry.feed == feed && entry.member == member)
            return entry.reason;
    return {};
}

}  // namespace ferrovel
