#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "FerrovelCore/Geometry/EdgeFunnelBarrier.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"

namespace ferrovel {

// The cursor passed from one Mac to another.
struct EdgeTransition {
    MachineID from;
    MachineID to;
    Point entry;        // the virtual cursor after the crossing
    DisplayID display;  // the display of `to` that contains `entry`
    bool operator==(const EdgeTransition&) const = default;
};

// What a push at an edge leads to.
struct EdgeRouteDestination {
    // The push reaches this Mac.
    struct Peer {
        MachineID machine;
        bool operator==(const Peer&) const = default;
    };
    // The push points at this Mac through a funnel barrier but does not cross.
    struct Blocked {
        MachineID machine;
        bool operator==(const Blocked&) const = default;
    };
    enum class Kind : uint8_t { peer, blocked };

    std::variant<Peer, Blocked> value;

    static EdgeRouteDestination peer(MachineID machine) { return {Peer{std::move(machine)}}; }
    static EdgeRouteDestination blocked(MachineID machine) { return {Blocked{std::move(machine)}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The Mac named by either case.
    const MachineID& machine() const {
        return value.index() == 0 ? std::get<Peer>(value).machine : std::get<Blocked>(value).machine;
    }
    bool operator==(const EdgeRouteDestination&) const = default;
};

// What a placement change did to the cursor.
struct Revalidation {
    bool snappedHome = false;
    std::optional<MachineID> releasePeer;  // the peer that lost the cursor, whose control must be released
    bool operator==(const Revalidation&) const = default;
};

// Moves one virtual cursor over the displays of every Mac of a placement and decides, per pointer
// movement, whether it stays on the Mac that owns it (the active Mac), passes to a touching Mac or is
// held at the edge. A value: no clock, threads or I/O; its owner serialises access. Everything derived
// from the placement is computed once per placement or barrier change, so moves only scan that cache
// and allocate nothing unless the cursor changes Mac.
class EdgeRouter {
public:
    // How close to a display edge a push must be to count as a push at that edge.
    static constexpr double funnelSourceEdgeTolerance = 3.0;
    // Displays of different Macs whose facing edges are at most this far apart, with positive overlap,
    // touch.
    static constexpr double seamTolerance = 1.0;

    // The cursor starts at `startCursor` when that is on one of this Mac's displays, otherwise at the
    // nearest point of this Mac's screens; this Mac is active.
    EdgeRouter(MachineID selfID, LayoutPlacement placement, Point startCursor,
               std::vector<EdgeFunnelBarrier> funnelBarriers = {});

    const MachineID& selfID() const { return selfID_; }
    const LayoutPlacement& placement() const { return placement_; }
    const MachineID& active() const { return active_; }
    Point cursor() const { return cursor_; }
    const std::vector<EdgeFunnelBarrier>& funnelBarriers() const { return funnelBarriers_; }
    bool isLocalActive() const { return active_ == selfID_; }
    // The cursor in the active Mac's local coordinates.
    Point localCursor() const { return localPoint(cursor_, active_); }

    // The ordinary pointer step: crosses onto a touching Mac (or home) when the step lands on it, and
    // otherwise keeps the cursor on the active Mac.
    std::optional<EdgeTransition> move(double dx, double dy);
    // A forced crossing onto a named touching Mac, at the nearest point of its screens.
    std::optional<EdgeTransition> cross(const MachineID& to, double dx, double dy);
    // What `move` would return, without moving.
    std::optional<EdgeTransition> probe(double dx, double dy) const;
    // Moves the cursor by the delta but never off the active Mac.
    void pinWithinActive(double dx, double dy);
    // The cursor plus the delta, kept on the active Mac's screens.
    Point clampedWithinActive(double dx, double dy) const;
    // The given virtual point, kept on the active Mac's screens.
    Point clampPointWithinActive(Point p) const;

    // The Mac a push from `edgePoint` in the direction of `delta` would reach, or nothing.
    std::optional<MachineID> peerBeyond(Point edgePoint, Point delta, bool edgeFunnelingEnabled) const;
    // Like peerBeyond, but also reports a push held by a funnel barrier as blocked.
    std::optional<EdgeRouteDestination> destinationBeyond(Point edgePoint, Point delta,
                                                          bool edgeFunnelingEnabled) const;

    // A virtual point in the local coordinates of Mac `on`.
    Point localPoint(Point p, const MachineID& on) const;
    // A local point of Mac `on` in the virtual plane.
    Point virtualPoint(Point p, const MachineID& on) const;
    // Mirrors the real pointer position of this Mac (its local coordinates) while this Mac is active.
    void syncLocal(Point absolute);
    // Makes Mac m active with the cursor at its local point `entryLocal`, kept on its screens; returns the
    // local point actually used, where that Mac should show the pointer. No adjacency test is made.
    Point teleportTo(const MachineID& m, Point entryLocal);
    // Makes this Mac active again with the cursor kept on its screens.
    void snapHome();
    // Installs a new placement (and new barriers when given). The cursor keeps its local spot on the
    // active Mac; when the active Mac left the placement, the cursor is snapped home and the peer that
    // lost it is named.
    std::optional<Revalidation> updatePlacement(LayoutPlacement placement,
                                                std::optional<std::vector<EdgeFunnelBarrier>> funnelBarriers);

    // The centre of a Mac's primary display in its local coordinates: the first display containing
    // (0, 0), else the one whose centre is nearest to it; (0, 0) without displays.
    static Point centerOfPrimaryDisplay(const Machine& machine);

private:
    static constexpr size_t none = static_cast<size_t>(-1);
    using Edge = EdgeFunnelBarrier::Edge;

    struct CachedDisplay {
        size_t machine;  // index into Cache::machines
        DisplayID display;
        Rect rect;          // virtual
        Point frameOrigin;  // local origin of the first display of that Mac with this ID
    };
    struct LocalDisplay {  // in the Mac's own display order
        DisplayID id;
        Rect frame;
        std::optional<Point> virtualOrigin;
    };
    struct CachedMachine {
        MachineID id;
        Point offset;
        std::vector<Rect> rects;  // virtual rects in canonical order; empty for a Mac without displays
        std::vector<LocalDisplay> displays;
        std::vector<uint8_t> adjacent;  // per machine index: the two touch
    };
    struct ResolvedBarrier {
        MachineID peer;
        DisplayID sourceDisplay;
        Edge edge;
        double low;  // closed interval along the edge, virtual coordinates
        double high;
    };
    struct Cache {
        std::vector<CachedMachine> machines;  // every Mac of the placement, by machine ID
        std::vector<CachedDisplay> displays;  // canonical order
        Rect bounds;
        std::vector<ResolvedBarrier> barriers;
        bool hasVirtualOrigins = false;
    };

    void rebuildCache();
    size_t indexOf(const MachineID& id) const;
    void setActive(size_t index, const MachineID& id);
    const CachedDisplay* hitTest(Point p) const;
    Point keepOn(size_t machine, Point p) const;
    bool isBlocked(size_t machine) const;
    bool activeTouches(size_t machine) const;
    Point steppedInBounds(double dx, double dy) const;
    const CachedDisplay* rayCast(Point origin, Point delta) const;
    std::optional<EdgeRouteDestination> funnelLookup(Point edgePoint, Point delta) const;

    MachineID selfID_;
    LayoutPlacement placement_;
    MachineID active_;
    Point cursor_;
    std::vector<EdgeFunnelBarrier> funnelBarriers_;
    Cache cache_;
    size_t activeIndex_ = none;  // index of active_ in cache_.machines, or none
    size_t selfIndex_ = none;
};

}  // namespace ferrovel
