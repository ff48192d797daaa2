#pragma once
#include <compare>
#include <functional>

#include "FerrovelCore/Geometry/DisplayID.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// One display of one Mac: the name of a display across the mesh.
struct DisplayRef {
    MachineID machineID;
    DisplayID displayID;

    bool operator==(const DisplayRef&) const = default;
    // Machine ID first (string order), then display ID (unsigned order).
    std::strong_ordering operator<=>(const DisplayRef&) const = default;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DisplayRef> {
    // The machine ID's text is hashed first, then the display ID is combined into it.
    size_t operator()(const ferrovel::DisplayRef& ref) const noexcept {
        size_t seed = std::hash<ferrovel::MachineID>{}(ref.machineID);
        seed ^= std::hash<uint32_t>{}(ref.displayID.raw) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};
