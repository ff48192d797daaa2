#pragma once
#include <functional>

namespace ferrovel {

// Posted by the menu-bar panel's "Report a Bug…"; the application delegate answers it by starting a
// bug report.
inline constexpr const char* ferrovelReportABug = "app.ferrovel.reportABug";

// What the menu-bar panel's content may ask of the application: open (or focus) the Settings window,
// and hide the panel. Both run on the GUI thread.
struct MenuBarPanelActions {
    std::function<void()> openSettings;
    std::function<void()> dismiss;
};

}  // namespace ferrovel
