#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// Where the cursor goes when control comes home: a given point, the centre of this Mac's display
// union (none for an empty union), or the point it was parked at (none when nothing is parked).
struct ReturnWarp {
    enum class Kind : uint8_t { point, unionCentre, parked };
    Kind kind = Kind::unionCentre;
    Point at;  // for point only

    static ReturnWarp toPoint(Point p) { return {Kind::point, p}; }
    static ReturnWarp unionCentre() { return {Kind::unionCentre, {}}; }
    static ReturnWarp parked() { return {Kind::parked, {}}; }
    bool operator==(const ReturnWarp&) const = default;
};

// The committed drag boundary: the drag that drives a peer's input, which peer, at which hop generation.
struct DragAuthorityToken {
    DragSessionID sessionID;
    std::string peer;
    uint64_t generation = 0;
    bool mouseUpRouted = false;  // the one physical mouse-up of this generation went out
    bool operator==(const DragAuthorityToken&) const = default;
};

// How the drag input authority's decisions about a cross-Mac drag boundary take effect on this
// Mac's input: who receives the pointer while a drag is carried to a peer, the one physical
// mouse-up of a drag, and bringing input home. The remote control sink implements it.
class DragBoundaryRealizing {
public:
    virtual ~DragBoundaryRealizing() = default;
    // Makes the drag of sessionID at generation the boundary's owner and drives its peer (or comes
    // home when the peer is this Mac), leaving the primary button held. Older generations of the same
    // session and other sessions while one holds the boundary are ignored.
    virtual void commitDragAuthority(const DragSessionID& sessionID, const std::string& peer,
                                     uint64_t generation) = 0;
    // Routes a left-button release to the committed peer, once per committed generation.
    virtual void routeDragMouseUp(const DragSessionID& sessionID, uint64_t generation) = 0;
    // Ends the boundary of that session and brings input home.
    virtual void releaseDragAuthority(const DragSessionID& sessionID) = 0;
    // Brings an ordinary crossing home with the cursor at entry; false, changing nothing, while a drag
    // boundary is live.
    virtual bool returnOrdinaryControlHome(Point entry) = 0;
    // Makes the input state agree with the boundary the authority believes in after a refused claim.
    virtual void settleDragBoundary(const DragSessionID& sessionID, uint64_t generation) = 0;
    // Brings input home: false when nothing was engaged.
    virtual bool returnHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority) = 0;
    // The committed boundary, if any.
    virtual std::optional<DragAuthorityToken> dragAuthority() const = 0;
    // Drops the committed boundary when it names that session and generation, touching no input;
    // false (keeping it) otherwise.
    virtual bool clearDragAuthority(const DragSessionID& sessionID, uint64_t generation) = 0;
};

}  // namespace ferrovel
