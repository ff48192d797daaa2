#pragma once
#include <vector>

#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// One Mac with its active displays, in the order its display topology listed them.
struct Machine {
    MachineID id;
    std::vector<Display> displays;

    bool operator==(const Machine&) const = default;

    // The bounding rectangle of all display frames in the Mac's own coordinates; (0, 0, 0, 0) without
    // displays.
    Rect localUnion() const;
};

}  // namespace ferrovel
