#include "FerrovelNet/Reachability/MeshSignature.h"

#include <algorithm>
#include <compare>

namespace ferrovel {

namespace {

// Doubles in a total preorder: -0 and +0 tie, and a NaN bound still sorts somewhere fixed rather than
// breaking the sort.
std::weak_ordering compareBound(double a, double b) {
    return std::weak_order(a, b);
}

}  // namespace

bool funnelBarrierPrecedes(const EdgeFunnelBarrier& a, const EdgeFunnelBarrier& b) {
    if (a.peer.raw != b.peer.raw)
        return a.peer.raw < b.peer.raw;
    if (a.sourceDisplay.raw != b.sourceDisplay.raw)
        return a.sourceDisplay.raw < b.sourceDisplay.raw;
    if (a.edge != b.edge)
        return EdgeFunnelBarrier::rawValue(a.edge) < EdgeFunnelBarrier::rawValue(b.edge);
    if (const auto order = compareBound(a.crossAxisMin, b.crossAxisMin); order != 0)
        return order < 0;
    return compareBound(a.crossAxisMax, b.crossAxisMax) < 0;
}

void sortFunnelBarriers(std::vector<EdgeFunnelBarrier>& barriers) {
    std::stable_sort(barriers.begin(), barriers.end(), funnelBarrierPrecedes);
}

}  // namespace ferrovel
