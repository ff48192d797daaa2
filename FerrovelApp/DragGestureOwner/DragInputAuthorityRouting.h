#pragma once
// The drag input authority as the drag owner holds it: the peer control relationship of a gesture, and
// the drag boundary (which gesture drives another Mac's input, at which hop generation).
#include <cstdint>
#include <optional>

#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

class DragControlRouting {
public:
    virtual ~DragControlRouting() = default;
    // Takes control of the peer's pointer at entry for the gesture; false when refused.
    virtual bool claimControl(const MachineID& peer, Point entry, const DragSessionID& gestureID) = 0;
    virtual void releaseControl(const MachineID& peer, const DragSessionID& gestureID) = 0;
};

class DragInputAuthorityRouting {
public:
    virtual ~DragInputAuthorityRouting() = default;
    // The gesture that holds the drag boundary now.
    virtual std::optional<DragSessionID> committedGestureID() = 0;
    // Makes the claimed peer drive the boundary at generation; afterRelease: a peer was already released
    // earlier in the same list of effects.
    virtual void commitControl(const MachineID& peer, Point entry, const DragSessionID& gestureID,
                               uint64_t generation, bool afterRelease) = 0;
    // Ends the boundary the gesture holds, input coming home at homeEntry; false when it held none.
    virtual bool releaseCommittedDrag(const DragSessionID& gestureID, Point homeEntry) = 0;
    // Brings an ordinary crossing home at entry, for a released gesture that never held the boundary.
    virtual void returnOrdinaryControlHome(Point entry, const DragSessionID& gestureID) = 0;
    // Leaves the peer the gesture drove as an ordinary crossing.
    virtual void retireControlAsOrdinary(const DragSessionID& gestureID) = 0;
    // Routes the one physical mouse-up to the committed peer, only at the committed generation.
    virtual void routeMouseUp(const DragSessionID& gestureID, uint64_t generation) = 0;
    // Drops whatever boundary is held and releases its peer.
    virtual void abandonCommittedDrag() = 0;
};

}  // namespace ferrovel
