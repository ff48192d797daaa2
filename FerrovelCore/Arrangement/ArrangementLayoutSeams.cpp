/*
 * Keeps the Macs joined along an edge when this Mac's displays change, and works out which pair of
 * displays forms that edge. Detection measures displays in plane coordinates and yields a side
 * plus an offset along the edge; the topology change feeds those back in to seat the peer again.
 * Repair of stored offsets runs detection first and rebuilds through the topology change only when
 * the edge differs. If no usable edge exists, control falls back to a fresh tiling or to docking
 * whole unions. Nothing is shared between calls: inputs stay untouched and results are new values.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "FerrovelCore/Arrangement/ArrangementAutoLayout.h"
#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Arrangement/ArrangementWire.h"

namespace ferrovel {

namespace {

// Where another Mac lies relative to this Mac's union; the declaration order is the tie order.
enum class ReconcileSide : uint8_t { left, right, top, bottom };

// How far apart two facing edges may be and still form the authored edge.
constexpr double seamGapTolerance = 1.0;
// Equality of overlaps and gaps when ranking seams.
constexpr double seamRankEpsilon = 1e-6;

// Looks up with find rather than indexing, so a missing entry reads as (0, 0) without being
// inserted.
Point offsetOf(const OffsetMap& offsets, const MachineID& id) {
    const auto it = offsets.find(id);
    return it == offsets.end() ? Point{} : it->second;
}

Point plus(Point a, Point b) { return Point{a.x + b.x, a.y + b.y}; }
Point minus(Point a, Point b) { return Point{a.x - b.x, a.y - b.y}; }

// The pointer refers into `machine.displays`, so it holds only while that machine lives and its
// list is unchanged. Null means no display has the ID.
const Display* findDisplay(const Machine& machine, DisplayID id) {
    for (const Display& display : machine.displays) {
        if (display.id == id)
            return &display;
    }
    return nullptr;
}

// Visiting displays in ID order keeps the seam choice from depending on how the machine lists
// them. The pointers refer into the machine passed in.
std::vector<const Display*> sortedDisplays(const Machine& machine) {
    std::vector<const Display*> sorted;
    sorted.reserve(machine.displays.size());
    for (const Display& display : machine.displays)
        sorted.push_back(&display);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Display* a, const Display* b) { return a->id < b->id; });
    return sorted;
}

// The first Mac other than this one, in machine-ID order.
const Machine* peerOf(const MachineMap& machines, const MachineID& selfID) {
    // Further Macs after the first match are ignored, so seam handling concerns exactly one peer.
    // Null when this Mac is alone in the map.
    for (const auto& [id, machine] : machines) {
        if (id != selfID)
            return &machine;
    }
    return nullptr;
}

// Of the displays, the one whose ID is nearest to `id` (the smaller ID on ties).
const Display* nearestByID(const Machine& machine, DisplayID id) {
    const Display* best = nullptr;
    uint64_t bestDistance = 0;
    for (const Display& display : machine.displays) {
        // The smaller ID is taken from the larger so that the unsigned difference cannot wrap
        // around.
        const uint64_t distance = display.id.raw > id.raw ? uint64_t{display.id.raw} - id.raw
                                                          : uint64_t{id.raw} - display.id.raw;
        // With IDs 7 and 3 and a wanted ID of 5, both distances are 2 and the smaller ID, 3, wins
        // whatever the list order. A machine without displays gives null.
        if (!best || distance < bestDistance || (distance == bestDistance && display.id < best->id)) {
            best = &display;
            bestDistance = distance;
        }
    }
    return best;
}

// This Mac's display that takes over an authored edge whose own display is gone: the remaining display
// nearest to the gone one on the side facing away from the peer.
const Display* retargetedSeamDisplay(const Machine& machine, const Rect& gone, SeamSide side) {
    // Stays null when no display lies on the inner side of the gone one; the caller then tiles
    // afresh.
    const Display* best = nullptr;
    for (const Display& display : machine.displays) {
        const Rect& f = display.frame;
        switch (side) {
            case SeamSide::right:
                // One point of slack accepts edges that do not quite meet. With the peer on the
                // right and the gone display starting at x = 1920, a display ending at 1920
                // qualifies, and among those the one reaching furthest right wins. The other cases
                // mirror this.
                if (f.maxX() <= gone.minX() + 1 && (!best || f.maxX() > best->frame.maxX()))
                    best = &display;
                break;
            case SeamSide::left:
                if (f.minX() >= gone.maxX() - 1 && (!best || f.minX() < best->frame.minX()))
                    best = &display;
                break;
            case SeamSide::bottom:
                if (f.maxY() <= gone.minY() + 1 && (!best || f.maxY() > best->frame.maxY()))
                    best = &display;
                break;
            case SeamSide::top:
                if (f.minY() >= gone.maxY() - 1 && (!best || f.minY() < best->frame.minY()))
                    best = &display;
                break;
        }
    }
    return best;
}

// Where the peer's seam display goes: flush against the local seam display's authored side, shifted
// along the edge by the authored offset.
Point peerSeat(Point localSeat, const Rect& localFrame, const Rect& peerFrame, const AuthoredSeam& seam) {
    // Right and bottom step by the local display's size, left and top by the peer's own, since a
    // seat is a top-left corner. A local seat of (0, 0), width 1920, side right and offset 100
    // give (1920, 100).
    switch (seam.side) {
        case SeamSide::right:
            return Point{localSeat.x + localFrame.width, localSeat.y + seam.crossAxisOffset};
        case SeamSide::left:
            return Point{localSeat.x - peerFrame.width, localSeat.y + seam.crossAxisOffset};
        case SeamSide::bottom:
            return Point{localSeat.x + seam.crossAxisOffset, localSeat.y + localFrame.height};
        case SeamSide::top:
            return Point{localSeat.x + seam.crossAxisOffset, localSeat.y - peerFrame.height};
    }
    return localSeat;
}

// Adds or overwrites only the machine entry; offsets and virtual origins are carried over as they
// are.
LayoutPlacement withMachine(const LayoutPlacement& placement, const MachineID& selfID, const Machine& machine) {
    LayoutPlacement result = placement;
    result.machines[selfID] = machine;
    return result;
}

// A fresh tiling of the machines, the old offsets serving as hints.
LayoutPlacement retiled(const MachineMap& machines, const OffsetMap& hints) {
    return ArrangementAutoLayout::placement(machines, ArrangementAutoLayout::tile(machines, hints));
}

}  // namespace

Point ArrangementLayout::selfRelativeOffset(const MachineID& of, const LayoutPlacement& placement,
                                            const MachineID& selfID) {
    // With this Mac at (100, 50) and the other at (2020, 50), the result is (1920, 0).
    return minus(offsetOf(placement.offsets, of), offsetOf(placement.offsets, selfID));
}

LayoutPlacement ArrangementLayout::replacingSelfMachine(const LayoutPlacement& placement, const MachineID& selfID,
                                                        const Machine& machine) {
    const auto stored = placement.machines.find(selfID);
    if (stored == placement.machines.end())
        return withMachine(placement, selfID, machine);

    // This Mac's own offset does not change. The others are worked out relative to it, and `s` is
    // added back at the end.
    const Point s = offsetOf(placement.offsets, selfID);
    const Rect oldU = stored->second.localUnion();
    const Rect newU = machine.localUnion();

    LayoutPlacement result;
    result.machines = placement.machines;
    result.machines[selfID] = machine;
    result.offsets = placement.offsets;

    for (const auto& [id, other] : placement.machines) {
        if (id == selfID)
            continue;
        const Point r = minus(offsetOf(placement.offsets, id), s);
        const Rect mu = other.localUnion();
        // The top-left corner of the other Mac's union, in this Mac's local coordinates. The union
        // need not start at (0, 0), hence the added minimum.
        const double px = r.x + mu.minX();
        const double py = r.y + mu.minY();

        // The order must match ReconcileSide, because the index of the smallest distance is cast
        // to that enum.
        const double distances[] = {
            std::abs(oldU.minX() - (px + mu.width)),   // left
            std::abs(px - oldU.maxX()),                // right
            std::abs((py + mu.height) - oldU.minY()),  // top
            std::abs(py - oldU.maxY()),                // bottom
        };
        size_t nearest = 0;
        // The strict comparison leaves a tie with the earlier side. Old union 1920x1080 and a
        // 1440x900 Mac at (1920, 0) give 3360, 0, 900 and 1080, so right is chosen; if the new
        // union is 2560 wide, that Mac moves to x = 2560.
        for (size_t i = 1; i < 4; ++i) {
            if (distances[i] < distances[nearest])
                nearest = i;
        }
        const auto side = static_cast<ReconcileSide>(nearest);

        double gx;
        double gy;
        if (side == ReconcileSide::left || side == ReconcileSide::right) {
            // Same distance from the top edge as before, but at least one point of shared edge.
            double along = py - oldU.minY() + newU.minY();
            // The clamps keep the shared edge at one point or more after this Mac shrinks. For a
            // new union spanning 0 to 1080 and a Mac 900 high, `along` stays between -899 and
            // 1079.
            along = std::max(along, newU.minY() - mu.height + 1);
            along = std::min(along, newU.maxY() - 1);
            // `along` is where the union's edge goes; taking off the union's own minimum turns it
            // into an offset.
            gy = along - mu.minY();
            gx = side == ReconcileSide::left ? newU.minX() - (mu.minX() + mu.width) : newU.maxX() - mu.minX();
        } else {
            double along = px - oldU.minX() + newU.minX();
            along = std::max(along, newU.minX() - mu.width + 1);
            along = std::min(along, newU.maxX() - 1);
            gx = along - mu.minX();
            gy = side == ReconcileSide::top ? newU.minY() - (mu.minY() + mu.height) : newU.maxY() - mu.minY();
        }
        result.offsets[id] = plus(Point{gx, gy}, s);
    }
    result.virtualOrigins = ArrangementVirtualOrigins::derived(result.machines, result.offsets);
    return result;
}

LayoutPlacement ArrangementLayout::replacingDisplayTopology(const LayoutPlacement& placement,
                                                            const MachineID& selfID, const Machine& machine,
                                                            const std::optional<AuthoredSeam>& seam) {
    const auto stored = placement.machines.find(selfID);
    if (stored == placement.machines.end())
        return withMachine(placement, selfID, machine);
    const Machine& old = stored->second;

    MachineMap updated = placement.machines;
    updated[selfID] = machine;

    // The seam's display is sought among the old displays, because its old frame is needed to
    // choose a successor if it is gone.
    const Display* oldSeamDisplay = seam ? findDisplay(old, seam->localDisplayID) : nullptr;
    if (!oldSeamDisplay)
        return retiled(updated, placement.offsets);

    // Only the local display ID may change below. Side and offset stay, so after a handover the
    // same offset is measured from the successor's corner.
    AuthoredSeam kept = *seam;
    if (!findDisplay(machine, kept.localDisplayID)) {
        const Display* successor = retargetedSeamDisplay(machine, oldSeamDisplay->frame, kept.side);
        if (!successor)
            return retiled(updated, placement.offsets);
        kept.localDisplayID = successor->id;
    }

    const Machine* peer = peerOf(placement.machines, selfID);
    if (!peer)
        return replacingSelfMachine(placement, selfID, machine);
    const Display* local = findDisplay(machine, kept.localDisplayID);
    if (!local)
        local = nearestByID(machine, kept.localDisplayID);
    // The peer's display may be gone too; the nearest ID then stands in. This stays null only if
    // the peer has no displays.
    const Display* peerDisplay = findDisplay(*peer, kept.peerDisplayID);
    if (!peerDisplay)
        peerDisplay = nearestByID(*peer, kept.peerDisplayID);
    if (!local || !peerDisplay)
        return replacingSelfMachine(placement, selfID, machine);

    // Origins as they were, from the old displays of this Mac when none were stored.
    VirtualOriginMap origins = placement.virtualOrigins.empty()
                                   ? ArrangementVirtualOrigins::derived(placement.machines, placement.offsets)
                                   : placement.virtualOrigins;

    // This Mac stays where it was: the local seam display keeps its seat, or, new to the plane, takes
    // the place its local arrangement gives it beside a display of this Mac that is already seated.
    const DisplayRef localRef{selfID, local->id};
    Point localSeat;
    if (const auto seated = origins.find(localRef); seated != origins.end()) {
        localSeat = seated->second;
    } else {
        // Used if no display of this Mac has a seat yet. Otherwise the first seated sibling
        // decides: seated at (100, 0) with local origin (0, 0), it puts a display with local
        // origin (1920, 0) at (2020, 0).
        localSeat = plus(local->frame.origin, offsetOf(placement.offsets, selfID));
        for (const Display& display : machine.displays) {
            const auto sibling = origins.find(DisplayRef{selfID, display.id});
            if (display.id != local->id && sibling != origins.end()) {
                localSeat = plus(sibling->second, minus(local->frame.origin, display.frame.origin));
                break;
            }
        }
    }
    origins[localRef] = localSeat;

    // The peer moves as one piece so that its seam display meets the authored edge; moving that display
    // alone would tear it away from the peer's other displays.
    const Point peerOffset = offsetOf(placement.offsets, peer->id);
    // Captures `origins` by reference, so it has to be called before the peer's new seats are
    // written there.
    const auto peerPosition = [&](const Display& display) {
        const auto seated = origins.find(DisplayRef{peer->id, display.id});
        return seated != origins.end() ? seated->second : plus(display.frame.origin, peerOffset);
    };
    // If the local seam display at (0, 0) grows from 1920 to 2560 wide and the peer's sits on its
    // right at (1920, 100) with offset 100, the target is (2560, 100) and the shift (640, 0).
    const Point shift =
        minus(peerSeat(localSeat, local->frame, peerDisplay->frame, kept), peerPosition(*peerDisplay));
    // Collected apart from `origins` so that every position read is one from before the move.
    VirtualOriginMap peerOrigins;
    for (const Display& display : peer->displays)
        peerOrigins[DisplayRef{peer->id, display.id}] = plus(peerPosition(display), shift);
    for (const auto& [ref, origin] : peerOrigins)
        origins[ref] = origin;

    // This Mac's displays without a seat keep their local arrangement relative to the seam display.
    for (const Display& display : machine.displays) {
        const DisplayRef ref{selfID, display.id};
        if (!origins.contains(ref))
            origins[ref] = plus(localSeat, minus(display.frame.origin, local->frame.origin));
    }
    return ArrangementAutoLayout::placement(updated, origins);
}

std::optional<AuthoredSeam> ArrangementLayout::detectAuthoredSeam(const MachineID& selfID,
                                                                  const MachineMap& machines,
                                                                  const VirtualOriginMap& virtualOrigins) {
    const auto self = machines.find(selfID);
    if (self == machines.end())
        return std::nullopt;
    const Machine* peer = peerOf(machines, selfID);
    if (!peer)
        return std::nullopt;

    // A display at its place in the shared plane, unlike Display::frame, which is local to its
    // Mac.
    struct Seated {
        DisplayID id;
        Rect rect;
    };
    const auto seated = [&virtualOrigins](const Machine& machine) {
        std::vector<Seated> result;
        for (const Display* display : sortedDisplays(machine)) {
            // Displays without a virtual origin are left out. The key uses the machine's own ID,
            // which therefore has to agree with the one the origins were stored under.
            const auto origin = virtualOrigins.find(DisplayRef{machine.id, display->id});
            if (origin != virtualOrigins.end())
                result.push_back(Seated{display->id, Rect{origin->second, display->frame.width, display->frame.height}});
        }
        return result;
    };
    const auto localDisplays = seated(self->second);
    const auto peerDisplays = seated(*peer);

    struct Best {
        AuthoredSeam seam;
        double overlap;
        double gap;
    };
    std::optional<Best> best;
    const auto consider = [&best](const Seated& l, const Seated& p, SeamSide side, double gap, double overlap,
                                  double offset) {
        // Stated as a negated condition so that a NaN gap or overlap is rejected as well. Displays
        // touching only at a corner have overlap 0 and form no seam.
        if (!(gap <= seamGapTolerance && overlap > 0))
            return;
        bool replaces = !best;
        if (best) {
            const bool overlapEqual = std::abs(overlap - best->overlap) <= seamRankEpsilon;
            const bool gapEqual = std::abs(gap - best->gap) <= seamRankEpsilon;
            const bool pairSmaller = l.id < best->seam.localDisplayID ||
                                     (l.id == best->seam.localDisplayID && p.id < best->seam.peerDisplayID);
            // Overlap outranks gap: 900 shared points at gap 0.5 beat 600 at gap 0. The epsilon
            // keeps rounding noise from deciding before the IDs do. For one pair with equal
            // figures, the side considered first stays.
            replaces = overlap > best->overlap + seamRankEpsilon ||
                       (overlapEqual && gap < best->gap - seamRankEpsilon) ||
                       (overlapEqual && gapEqual && pairSmaller);
        }
        if (replaces)
            best = Best{AuthoredSeam{l.id, p.id, side, offset}, overlap, gap};
    };

    for (const Seated& l : localDisplays) {
        for (const Seated& p : peerDisplays) {
            const Rect& ld = l.rect;
            const Rect& pd = p.rect;
            // Shared stretch along the vertical and horizontal axes, negative when the spans lie
            // apart. Spans 0 to 1080 and 100 to 1000 share 900.
            const double v = std::min(ld.maxY(), pd.maxY()) - std::max(ld.minY(), pd.minY());
            const double h = std::min(ld.maxX(), pd.maxX()) - std::max(ld.minX(), pd.minX());
            // The absolute gap lets displays overlap slightly as well as stand slightly apart. The
            // offset is the peer's minimum less the local one, the form peerSeat adds back.
            consider(l, p, SeamSide::right, std::abs(pd.minX() - ld.maxX()), v, pd.minY() - ld.minY());
            consider(l, p, SeamSide::left, std::abs(ld.minX() - pd.maxX()), v, pd.minY() - ld.minY());
            consider(l, p, SeamSide::bottom, std::abs(pd.minY() - ld.maxY()), h, pd.minX() - ld.minX());
            consider(l, p, SeamSide::top, std::abs(ld.minY() - pd.maxY()), h, pd.minX() - ld.minX());
        }
    }
    if (!best)
        return std::nullopt;
    return best->seam;
}

std::optional<OffsetMap> ArrangementLayout::repairLegacyOffsets(const MachineID& selfID,
                                                               const MachineMap& machines,
                                                               const OffsetMap& offsets,
                                                               const std::optional<AuthoredSeam>& authoredSeam) {
    const auto self = machines.find(selfID);
    if (self == machines.end())
        return std::nullopt;

    if (!authoredSeam) {
        // Older releases put a single-screen peer flush left of this Mac and slid it down; such a peer
        // goes back to the right of this Mac, tops aligned.
        const Point s = offsetOf(offsets, selfID);
        const Rect u = self->second.localUnion();
        OffsetMap repaired = offsets;
        bool moved = false;
        for (const auto& [id, other] : machines) {
            if (id == selfID || self->second.displays.size() != 1 || other.displays.size() != 1)
                continue;
            const Point o = offsetOf(offsets, id);
            const Rect mu = other.localUnion();
            // All conditions must hold: the peer is flush with this Mac's left edge, its width
            // ends at the plane's zero, and it is slid by more than 10 points. With this Mac 1920
            // wide at (0, 0), a 1440-wide peer at (-1440, 200) matches and goes to (1920, 0).
            const bool legacy = o.x < 0 && std::abs((mu.minX() + o.x + mu.width) - (u.minX() + s.x)) <= 1.0 &&
                                std::abs(o.x + mu.width) <= 1.0 && std::abs(o.y) > 10.0;
            if (legacy) {
                repaired[id] = Point{s.x + u.width, s.y};
                moved = true;
            }
        }
        if (!moved)
            return std::nullopt;
        return repaired;
    }

    const VirtualOriginMap derived = ArrangementVirtualOrigins::derived(machines, offsets);
    const auto found = detectAuthoredSeam(selfID, machines, derived);
    // Side and both displays decide; the offset along the edge is not compared, so a peer merely
    // slid along the right edge keeps its stored offsets.
    if (found && found->side == authoredSeam->side && found->localDisplayID == authoredSeam->localDisplayID &&
        found->peerDisplayID == authoredSeam->peerDisplayID) {
        return std::nullopt;  // the stored offsets already form the authored edge
    }
    // Pairs the offsets with origins derived from them, so the rebuild starts from the same
    // positions that detection measured.
    const LayoutPlacement stored{machines, offsets, derived};
    // This Mac's current machine is passed as the new one: its displays do not change, and the
    // call serves to bring the peer to the authored edge.
    const LayoutPlacement rebuilt = replacingDisplayTopology(stored, selfID, self->second, authoredSeam);
    // A rebuilt placement that fails validation is discarded, and the caller gets the same answer
    // as when nothing needs repair.
    if (!rebuilt.validated(64, 100000, true))
        return std::nullopt;
    return rebuilt.offsets;
}

LayoutPlacement ArrangementLayout::normalizedToSelfOrigin(const LayoutPlacement& placement,
                                                          const MachineID& selfID) {
    const Point s = offsetOf(placement.offsets, selfID);
    if (s.x == 0 && s.y == 0)
        return placement;
    LayoutPlacement result = placement;
    // A machine without an entry counts as (0, 0) and needs an explicit one now: with this Mac at
    // (100, 0) it becomes (-100, 0). Left out, it would move relative to the others.
    for (const auto& [id, machine] : placement.machines)
        result.offsets[id] = minus(offsetOf(placement.offsets, id), s);
    // Covers offsets whose ID has no machine. Both loops read from the unshifted input, so an ID
    // met in both is still shifted once.
    for (const auto& [id, offset] : placement.offsets)
        result.offsets[id] = minus(offset, s);
    return result;
}

}  // namespace ferrovel
