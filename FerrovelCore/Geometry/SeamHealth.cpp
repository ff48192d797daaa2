#include "FerrovelCore/Geometry/SeamHealth.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

SeamHealth::Verdict SeamHealth::verdict(const Rect& a, const MachineID& aMachine, const Rect& b,
                                        const MachineID& bMachine, const MachinePairSet& pairedMachines,
                                        double minOverlap) {
    constexpr double edgeTolerance = 0.5;
    bool vertical = false;
    if (std::abs(a.maxX() - b.minX()) < edgeTolerance || std::abs(b.maxX() - a.minX()) < edgeTolerance) {
        vertical = true;  // b to the right or to the left of a
    } else if (std::abs(a.maxY() - b.minY()) < edgeTolerance ||
               std::abs(b.maxY() - a.minY()) < edgeTolerance) {
        vertical = false;  // b below or above a
    } else {
        return Verdict::notAdjacent();
    }

    const double overlap = vertical ? std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY())
                                    : std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double shorterEdge = vertical ? std::min(a.height, b.height) : std::min(a.width, b.width);

    if (!(overlap > 0))
        return Verdict::notAdjacent();  // NaN included
    // Written as "not at least" so that a NaN requirement reads as too small, never as long enough.
    if (!(overlap >= std::min(shorterEdge, minOverlap)))
        return Verdict::overlapTooSmall(overlap);
    if (aMachine == bMachine)
        return Verdict::crossable();
    const std::set<MachineID> pair{aMachine, bMachine};
    return pairedMachines.contains(pair) ? Verdict::crossable() : Verdict::notPaired();
}

}  // namespace ferrovel
