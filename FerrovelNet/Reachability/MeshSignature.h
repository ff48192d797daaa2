#pragma once
#include <map>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/EdgeFunnelBarrier.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"

namespace ferrovel {

// What the edge driver was last built from: the pair arrangement of each live Mac, the names shown for
// them and the seams toward Macs that are offline. The driver is rebuilt only when this changes.
struct MeshSignature {
    std::map<std::string, LayoutPlacement> placements;  // machine ID to the pair arrangement
    std::map<std::string, std::string> names;           // machine ID to the live Mac's display name
    // Compared as a list: sort it with sortFunnelBarriers first, so that equal sets compare equal.
    std::vector<EdgeFunnelBarrier> funnelBarriers;

    bool operator==(const MeshSignature&) const = default;
};

// The one strict order of barriers: peer, then source display, then the edge by its name ("bottom",
// "left", "right", "top"), then the lower and the upper bound of the stretch. Equal barriers do not
// precede each other.
bool funnelBarrierPrecedes(const EdgeFunnelBarrier& a, const EdgeFunnelBarrier& b);
// Sorts the barriers by that order.
void sortFunnelBarriers(std::vector<EdgeFunnelBarrier>& barriers);

}  // namespace ferrovel
