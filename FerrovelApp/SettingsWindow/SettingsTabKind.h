#pragma once
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

// The Settings window's panes and their names, without the QML type that lists them for views
// (SettingsTab.h): the app model and most of its users need only these.
namespace ferrovel {

// The panes of the Settings window, in sidebar order.
enum class SettingsTab : uint8_t {
    general,
    macs,
    wakeSleep,
    lockLogin,
    network,
    controlEdges,
    sharing,
    selectToCopy,
    privacy,
    about,
};

inline constexpr SettingsTab allSettingsTabs[] = {
    SettingsTab::general, SettingsTab::macs,         SettingsTab::wakeSleep, SettingsTab::lockLogin,
    SettingsTab::network, SettingsTab::controlEdges, SettingsTab::sharing,   SettingsTab::selectToCopy,
    SettingsTab::privacy, SettingsTab::about,
};

// The pane's title, localized.
QString title(SettingsTab tab);
// The symbol beside it in the sidebar.
std::string_view symbol(SettingsTab tab);

// The pane's name as views and the app model's target tab read it: the case's name ("general",
// "controlEdges" ...); and back, none for an unknown name.
std::string_view settingsTabName(SettingsTab tab);
std::optional<SettingsTab> settingsTabNamed(std::string_view name);

}  // namespace ferrovel
