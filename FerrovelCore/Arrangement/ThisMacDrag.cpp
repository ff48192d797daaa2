#include "FerrovelCore/Arrangement/ThisMacDrag.h"

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Geometry/WireNumbers.h"

namespace ferrovel {

ThisMacDrag::PeerSnapResult ThisMacDrag::snappedPeerOffset(Point current, double dx, double dy,
                                                           const std::vector<Rect>& movingDisplays,
                                                           const std::vector<Rect>& anchorDisplays) {
    const auto committed =
        ArrangementLayout::committedPerDisplayOffset(movingDisplays, anchorDisplays, inverseShiftedPeerOffset(current, dx, dy),
                                                     ArrangementLayout::minSeamOverlap, ArrangementLayout::magnetDistance);
    return PeerSnapResult{committed.offset, committed.legal};
}

int32_t ThisMacDrag::clampInt32(double value) { return ferrovel::clampInt32(value); }

bool ThisMacDrag::screenSeatCommitAllowed(bool isOffline, const MachineID& /*peer*/, bool /*isRemoteToPeer*/,
                                          const std::optional<MachineID>& /*beingDrivenByMachineID*/) {
    return !isOffline;
}

}  // namespace ferrovel
