#pragma once
#include "FerrovelCore/Geometry/DisplayID.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// One active display: its frame in the owning Mac's global display space (points, origin at the top-left
// corner of the main display, y growing downward) and its backing scale (device pixels per point).
struct Display {
    DisplayID id;
    Rect frame;
    double scale = 1.0;

    bool operator==(const Display&) const = default;  // id, all four frame numbers and scale exactly
};

}  // namespace ferrovel
