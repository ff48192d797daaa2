#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ferrovel::platform {

// The X server's time now: what a start of the program stamps the request it hands the running copy
// with, so that the window manager lets that copy take the focus. None when the display does not
// open. Opens and closes a connection of its own.
std::optional<uint32_t> x11ServerTime(const std::string& displayName);

// Asks the window manager to raise the top-level window and give it the focus (_NET_ACTIVE_WINDOW,
// from an application, at `timestamp`), as a user's action at that time would. False when the
// display does not open.
bool x11ActivateWindow(const std::string& displayName, uint32_t window, uint32_t timestamp);

}  // namespace ferrovel::platform
