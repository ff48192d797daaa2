#pragma once
#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"

namespace ferrovel {

// Places every display of a set of Macs in one plane without overlaps, for Macs that have no
// arrangement yet or whose arrangement no longer fits their displays.
struct ArrangementAutoLayout {
    ArrangementAutoLayout() = delete;

    // The virtual origin (top-left corner in the plane) of every display. Displays are taken Mac by Mac
    // in machine-ID order and, within a Mac, by display ID. The first sits at the plane's origin; each
    // further display aims at where its Mac's hint offset would put it and lands on the nearest free
    // position flush against a display already placed, or right of everything, tops aligned.
    static VirtualOriginMap tile(const MachineMap& machines, const OffsetMap& hints);

    // The placement of the Macs at the given virtual origins, with each Mac's offset read from its first
    // display in its own display order; a Mac whose first display has no origin gets no offset.
    static LayoutPlacement placement(const MachineMap& machines, const VirtualOriginMap& virtualOrigins);
};

}  // namespace ferrovel
