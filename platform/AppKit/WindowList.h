#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

// One shown top-level window of any program, as the desktop lists it.
struct OnScreenWindow {
    uint64_t number = 0;
    int64_t processID = 0;             // 0 when the window names none
    std::optional<std::string> owner;  // the owning application's name (its class), as the desktop gives it
    std::optional<int> layer;          // none: the desktop has no layers
    double x = 0, y = 0, width = 0, height = 0;  // global coordinates, origin top left of the main screen
    bool operator==(const OnScreenWindow&) const = default;
};

// The shown top-level windows of every program, front to back: the window manager's stacking list,
// else (no window manager) the root's mapped children. None when the desktop cannot tell (not on
// X11). GUI thread.
std::optional<std::vector<OnScreenWindow>> onScreenWindows();

}  // namespace ferrovel::platform
