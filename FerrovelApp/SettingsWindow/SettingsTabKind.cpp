/*
 * Maps a pane to its localized title, its sidebar symbol and its fixed name, and a name back to
 * its pane. The three switches hold the data, and the reverse lookup walks allSettingsTabs through
 * settingsTabName, so there is no second name table to keep in step. A new pane needs a case in
 * each switch and an entry in that array; without the entry it is neither listed nor found by
 * name.
 */
#include "FerrovelApp/SettingsWindow/SettingsTabKind.h"

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {
namespace {

constexpr const char* context = "SettingsTab";

}  // namespace

QString title(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::general:
            return localized(context, "General");
        case SettingsTab::macs:
            return localized(context, "Macs");
        case SettingsTab::wakeSleep:
            return localized(context, "Wake & Sleep");
        case SettingsTab::lockLogin:
            return localized(context, "Lock & Login");
        case SettingsTab::network:
            return localized(context, "Network");
        case SettingsTab::controlEdges:
            return localized(context, "Control & Edges");
        case SettingsTab::sharing:
            return localized(context, "Sharing");
        case SettingsTab::selectToCopy:
            return localized(context, "Copy on Select");
        case SettingsTab::privacy:
            return localized(context, "Privacy & Security");
        case SettingsTab::about:
            return localized(context, "About");
    }
    // Reached only by a value outside the enum, such as a cast integer. The switch has no default,
    // so a compiler can warn when a new pane lacks its case.
    return {};
}

std::string_view symbol(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::general:
            return "gearshape";
        case SettingsTab::macs:
            return "macbook";
        case SettingsTab::wakeSleep:
            return "powersleep";
        case SettingsTab::lockLogin:
            return "lock.display";
        case SettingsTab::network:
            return "wifi";
        case SettingsTab::controlEdges:
            return "rectangle.righthalf.inset.filled.arrow.right";
        case SettingsTab::sharing:
            return "list.clipboard";
        case SettingsTab::selectToCopy:
            return "text.cursor";
        case SettingsTab::privacy:
            return "lock.shield";
        case SettingsTab::about:
            return "info.circle";
    }
    return {};
}

// These are identifiers and stay untranslated; renaming one makes settingsTabNamed refuse the old
// spelling.
std::string_view settingsTabName(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::general:
            return "general";
        case SettingsTab::macs:
            return "macs";
        case SettingsTab::wakeSleep:
            return "wakeSleep";
        case SettingsTab::lockLogin:
            return "lockLogin";
        case SettingsTab::network:
            return "network";
        case SettingsTab::controlEdges:
            return "controlEdges";
        case SettingsTab::sharing:
            return "sharing";
        case SettingsTab::selectToCopy:
            return "selectToCopy";
        case SettingsTab::privacy:
            return "privacy";
        case SettingsTab::about:
            return "about";
    }
    return {};
}

// The match is exact and case-sensitive: "wakeSleep" is found at the third entry, while
// "WakeSleep" runs through the whole array and gives none.
std::optional<SettingsTab> settingsTabNamed(std::string_view wanted) {
    for (SettingsTab tab : allSettingsTabs)
        if (settingsTabName(tab) == wanted)
            return tab;
    return std::nullopt;
}

}  // namespace ferrovel
