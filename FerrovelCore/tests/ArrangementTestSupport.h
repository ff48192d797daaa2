/*
 * Builds displays, machines and maps of machines from short literals, and finds the rect a
 * placement gives one display. Display scale defaults to 2.0, so tests about geometry can leave it
 * out.
 */
#pragma once
// Small builders shared by the arrangement tests.
#include <ostream>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"

namespace ferrovel {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of Point and Rect.
inline void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
inline void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.minX() << ", " << r.minY() << ", " << r.width << ", " << r.height << ")";
}
}  // namespace ferrovel

namespace arrangement_test {

using namespace ferrovel;

inline ferrovel::Display screen(uint32_t id, double x, double y, double w, double h, double scale = 2.0) {
    return ferrovel::Display{DisplayID(id), Rect{x, y, w, h}, scale};
}

inline Machine mac(const char* id, std::vector<ferrovel::Display> displays) {
    return Machine{MachineID(id), std::move(displays)};
}

inline MachineMap machinesOf(std::vector<Machine> macs) {
    MachineMap map;
    // Keyed by the machine's own ID, so a later machine with the same ID replaces an earlier one.
    for (auto& m : macs)
        map[m.id] = m;
    return map;
}

inline DisplayRef ref(const char* machine, uint32_t display) {
    return DisplayRef{MachineID(machine), DisplayID(display)};
}

// The rect of one display in the placement's plane.
inline Rect placedRect(const LayoutPlacement& placement, const char* machine, uint32_t display) {
    for (const auto& vd : placement.virtualDisplays()) {
        if (vd.machine == MachineID(machine) && vd.display == DisplayID(display))
            return vd.rect;
    }
    // A display missing from the placement gives a default Rect instead of stopping the test.
    return Rect{};
}

}  // namespace arrangement_test
