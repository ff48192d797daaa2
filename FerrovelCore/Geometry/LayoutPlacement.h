#pragma once
#include <map>
#include <optional>
#include <vector>

#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Geometry/Machine.h"
#include "FerrovelCore/Geometry/SeamSide.h"

namespace ferrovel {

// One display moved into the shared virtual plane; its size is always its local frame's size.
struct VirtualDisplay {
    MachineID machine;
    DisplayID display;
    Rect rect;
    bool operator==(const VirtualDisplay&) const = default;
};

// The displays of several Macs in one shared virtual plane. Each display keeps its local frame and is
// moved by its Mac's offset, or to an explicit virtual origin where one is given for it.
struct LayoutPlacement {
    std::map<MachineID, Machine> machines;
    std::map<MachineID, Point> offsets;          // a Mac without an entry is offset by (0, 0)
    std::map<DisplayRef, Point> virtualOrigins;  // wins over the Mac's offset for that display

    // What `hit` found: the Mac and the display under a point.
    struct Hit {
        MachineID machine;
        DisplayID display;
        bool operator==(const Hit&) const = default;
    };

    bool operator==(const LayoutPlacement&) const = default;

    // Every display of every Mac in the plane, in the canonical order used throughout: Macs by machine ID,
    // then each Mac's displays by display ID. Rebuilt on every call; callers that need it often keep it.
    std::vector<VirtualDisplay> virtualDisplays() const;

    // The bounding rectangle of all virtual displays; (0, 0, 0, 0) when there are none.
    Rect bounds() const;

    // The first virtual display, in canonical order, under the point; where displays overlap the earlier
    // one wins.
    std::optional<Hit> hit(Point p) const;

    // The point kept on the given Mac's screens (nearest-rectangle clamp); unchanged for a Mac without
    // displays.
    Point machineUnionClamp(const MachineID& machine, Point p) const;

    // Whether the placement is fit for use: at least one and at most `maxDisplays` displays, each finite,
    // of positive size no larger than `maxDimension`, no two sharing positive area, and, when asked and
    // exactly two Macs have displays, some display of one within 1 point of a display of the other with
    // positive overlap along the facing edges.
    bool validated(int maxDisplays, double maxDimension, bool requireCrossableSeam) const;

    // On which side of display `ofDisplay` of Mac `on` the Mac `facing` lies: the side with the longest
    // single overlap among `facing`'s displays whose edge is within `tolerance`; ties go to left, right,
    // top, bottom in that order. Absent when the Macs are the same or nothing faces that display.
    std::optional<SeamSide> seamSide(DisplayID ofDisplay, const MachineID& on, const MachineID& facing,
                                     double tolerance) const;
};

// Whether two rectangles of different Macs form a seam: positive overlap on one axis and facing edges at
// most `tolerance` apart on the other.
bool rectsFormSeam(const Rect& a, const Rect& b, double tolerance);

}  // namespace ferrovel
