#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ferrovel::platform {

// The colour a desktop panel is drawn in on the X display named (empty: $DISPLAY), as 0xRRGGBB: the
// commonest colour on screen over the widest shown dock window (the panel the tray sits in on most
// desktops). None when the display cannot be opened, no dock window shows, or its pixels cannot be read
// as 24-bit colour.
std::optional<uint32_t> x11PanelBackground(const std::string& displayName);

}  // namespace ferrovel::platform
