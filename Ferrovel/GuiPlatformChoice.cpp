/*
 * Settles the Qt platform from three environment variables, calling the probe only when Qt would
 * open an X display.
 */
#include "Ferrovel/GuiPlatformChoice.h"

#include <cstdlib>

namespace ferrovel {
namespace {

std::string guiPlatformVariable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one read the same from here on.
    return value ? value : "";
}

}  // namespace

GuiPlatformChoice GuiPlatformChoice::choose(const Variables& variables, const DisplayProbe& probe) {
    // Only an empty value or exactly "xcb" counts as X11; a list such as "xcb;wayland" is left to
    // Qt unprobed.
    const bool xcb = variables.qtPlatform.empty() || variables.qtPlatform == "xcb";
    if (variables.qtPlatform.empty() && variables.display.empty())
        return variables.waylandDisplay.empty() ? GuiPlatformChoice{Kind::offscreen, {}, "offscreen"}
                                                : GuiPlatformChoice{Kind::wayland, {}, "wayland;offscreen"};
    // With DISPLAY ":0" and no platform set, a failed probe refuses the start even if
    // WAYLAND_DISPLAY is set.
    if (xcb && !variables.display.empty()) {
        if (auto problem = probe(variables.display))
            return {
                Kind::refused,
                "the display \"" + variables.display + "\" named by DISPLAY cannot be opened: " + *problem,
                {}};
        return {Kind::asConfigured, {}, {}};
    }
    if (variables.qtPlatform == "xcb")
        return {Kind::refused, "QT_QPA_PLATFORM asks for X11 but DISPLAY names no display", {}};
    return {Kind::asConfigured, {}, {}};
}

GuiPlatformChoice::Variables GuiPlatformChoice::fromProcess() {
    return {guiPlatformVariable("DISPLAY"), guiPlatformVariable("WAYLAND_DISPLAY"),
            guiPlatformVariable("QT_QPA_PLATFORM")};
}

}  // namespace ferrovel
