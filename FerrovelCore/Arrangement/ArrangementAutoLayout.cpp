/*
 * Lays out displays greedily: each one is set flush against a display already placed, as near as
 * possible to the spot its Mac's hint asks for, and then becomes an obstacle for the rest. The
 * result depends on the order of placement, so the displays are first put in a fixed order. A
 * second step turns per-display positions back into one offset per Mac. No state is kept between
 * calls.
 */
#include "FerrovelCore/Arrangement/ArrangementAutoLayout.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace ferrovel {

namespace {

// One display to place. The hint belongs to the Mac and is repeated for each of its displays.
struct TilingEntry {
    DisplayRef ref;
    Rect localFrame;
    Point hint;
};

// Flattens the Macs into one list in placement order. A Mac without displays adds nothing, and one
// without a hint gets a zero offset.
std::vector<TilingEntry> tilingEntries(const MachineMap& machines, const OffsetMap& hints) {
    std::vector<TilingEntry> entries;
    for (const auto& [id, machine] : machines) {
        const auto hint = hints.find(id);
        const Point h = hint == hints.end() ? Point{} : hint->second;
        // Sorts pointers, so the Mac's own display order, which placement() relies on, stays as it
        // is.
        std::vector<const Display*> sorted;
        for (const Display& display : machine.displays)
            sorted.push_back(&display);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Display* a, const Display* b) { return a->id < b->id; });
        for (const Display* display : sorted)
            entries.push_back(TilingEntry{DisplayRef{id, display->id}, display->frame, h});
    }
    return entries;
}

Point centre(const Rect& r) { return Point{r.minX() + r.width / 2, r.minY() + r.height / 2}; }

}  // namespace

// Every position here is a display's top-left corner in the plane, which is what callers store as its
// virtual origin. A display's target is where its Mac's hint offset would put it (hint plus its local
// origin), so a Mac's displays keep their local arrangement wherever the plane has room for it.
VirtualOriginMap ArrangementAutoLayout::tile(const MachineMap& machines, const OffsetMap& hints) {
    const auto entries = tilingEntries(machines, hints);
    VirtualOriginMap result;
    if (entries.empty())
        return result;

    std::vector<Rect> reserved;
    reserved.reserve(entries.size());
    const auto overlapsReserved = [&reserved](const Rect& candidate) {
        return std::any_of(reserved.begin(), reserved.end(),
                           [&candidate](const Rect& r) { return r.intersects(candidate); });
    };

    // The first display anchors the plane at its origin; its hint plays no part.
    const TilingEntry& first = entries.front();
    // Its local origin is dropped as well; only its size is kept.
    reserved.push_back(Rect{Point{}, first.localFrame.width, first.localFrame.height});
    result[first.ref] = Point{};

    for (size_t i = 1; i < entries.size(); ++i) {
        const TilingEntry& entry = entries[i];
        const double width = entry.localFrame.width;
        const double height = entry.localFrame.height;
        const Point target{entry.hint.x + entry.localFrame.origin.x, entry.hint.y + entry.localFrame.origin.y};
        const Point anchor = centre(Rect{target, width, height});

        std::optional<Point> best;
        double bestDistance = 0;
        // Each placed display offers one candidate, on the side where the target's centre lies
        // furthest out; the other coordinate stays the target's. With 1920x1080 placed at (0, 0)
        // and a 1000x800 display aimed at (1500, 100), the centres differ by (1040, -40), so the
        // candidate is (1920, 100).
        for (const Rect& placed : reserved) {
            const Point placedCentre = centre(placed);
            const double mx = anchor.x - placedCentre.x;
            const double my = anchor.y - placedCentre.y;
            Point candidate;
            if (std::abs(mx) >= std::abs(my)) {
                candidate = Point{mx >= 0 ? placed.maxX() : placed.minX() - width, target.y};
            } else {
                candidate = Point{target.x, my >= 0 ? placed.maxY() : placed.minY() - height};
            }
            // A blocked candidate is dropped, not shifted.
            if (overlapsReserved(Rect{candidate, width, height}))
                continue;
            // Squared distances order the same way as real ones. On a tie the display placed
            // earlier wins.
            const double distance = squaredDistance(candidate, target);
            if (!best || distance < bestDistance) {
                best = candidate;
                bestDistance = distance;
            }
        }
        // Every candidate was blocked. Right of the union of all placed displays nothing can be in
        // the way.
        if (!best) {
            Rect all = reserved.front();
            for (const Rect& r : reserved)
                all = all.unionWith(r);
            best = Point{all.maxX(), all.minY()};
        }
        result[entry.ref] = *best;
        reserved.push_back(Rect{*best, width, height});
    }
    return result;
}

// Uses the front display in the Mac's own order, not the lowest ID. If its local origin is (-1440,
// 0) and its virtual origin (1920, 0), the offset is (3360, 0).
LayoutPlacement ArrangementAutoLayout::placement(const MachineMap& machines,
                                                 const VirtualOriginMap& virtualOrigins) {
    LayoutPlacement result;
    result.machines = machines;
    result.virtualOrigins = virtualOrigins;
    for (const auto& [id, machine] : machines) {
        if (machine.displays.empty())
            continue;
        const Display& first = machine.displays.front();
        const auto origin = virtualOrigins.find(DisplayRef{id, first.id});
        if (origin == virtualOrigins.end())
            continue;
        result.offsets[id] =
            Point{origin->second.x - first.frame.origin.x, origin->second.y - first.frame.origin.y};
    }
    return result;
}

}  // namespace ferrovel
