#pragma once
#include <cstdint>
#include <string>

#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Mesh/ScreenID.h"

namespace ferrovel {

// What one active display tells about itself, from which its stable identity is made.
struct ScreenHardwareFacts {
    uint32_t displayID = 0;  // the display number, valid only until the next reconfiguration
    std::string uuid;        // the display's UUID text; empty when it has none
    uint32_t vendor = 0;     // 0 when the display reports none, as for model and serial
    uint32_t model = 0;
    uint32_t serial = 0;
    bool isBuiltIn = false;  // the machine's own panel
    bool operator==(const ScreenHardwareFacts&) const = default;
};

// Turns a display's facts into the ScreenID that names it across reboots and reconnections.
struct ScreenIdentityProvider {
    // The fallback of the machine's own panel, whatever numbers it reports.
    static constexpr const char* builtInFallback = "builtin";

    // "builtin" for the built-in panel; "vendor:model:serial" in decimal when any of them is
    // non-zero; otherwise the ambiguous "0:0:0", which identifies nothing on its own.
    static std::string fallbackString(const ScreenHardwareFacts& facts);
    // The display's identity on the given machine: its UUID and its fallback.
    static ScreenID screenID(const ScreenHardwareFacts& facts, const MachineID& machine);
};

}  // namespace ferrovel
