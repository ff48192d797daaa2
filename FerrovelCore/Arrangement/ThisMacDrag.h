#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// The arrangement editor's drag of this Mac's own screens. The arrangement stores the peer's position
// relative to this Mac, so moving this Mac by (dx, dy) is recorded as moving the peer by (-dx, -dy),
// snapped with the per-display seam rules of any dragged screen.
struct ThisMacDrag {
    ThisMacDrag() = delete;

    struct PeerSnapResult {
        Point offset;
        bool legal = true;  // whether the seat obeys the seam rules
        bool operator==(const PeerSnapResult&) const = default;
    };

    // A drag that ends where it started is not committed.
    static bool shouldCommitDrag(double dx, double dy) { return dx != 0 || dy != 0; }

    // The peer's offset after this Mac moved by (dx, dy).
    static Point inverseShiftedPeerOffset(Point current, double dx, double dy) {
        return Point{current.x - dx, current.y - dy};
    }

    // The peer's offset after this Mac moved by (dx, dy), docked with the editor's 100-point overlap and
    // 24-point magnet against this Mac's displays.
    static PeerSnapResult snappedPeerOffset(Point current, double dx, double dy,
                                            const std::vector<Rect>& movingDisplays,
                                            const std::vector<Rect>& anchorDisplays);

    // The shared wire coordinate rule: NaN gives 0, halves round away from zero, saturated to 32 bits.
    static int32_t clampInt32(double value);

    // Whether a screen seat may be committed: only while the peer is online. The other arguments are
    // accepted for the editor's call shape and do not change the answer.
    static bool screenSeatCommitAllowed(bool isOffline, const MachineID& peer, bool isRemoteToPeer,
                                        const std::optional<MachineID>& beingDrivenByMachineID);
};

}  // namespace ferrovel
