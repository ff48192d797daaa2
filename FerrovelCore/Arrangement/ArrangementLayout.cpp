/*
 * Turns a proposed offset for a group of screens into one that puts it flush against the screens
 * already there. Both commits work the same way: they choose a seam, which fixes the offset along
 * one axis, and let crossAxisFit settle the other axis from the screens that touch the seam. The
 * per-display commit may use the edge of a single anchor screen and falls back to the whole-union
 * commit when another anchor screen is in the way. All results are offsets to add to the moving
 * screens' coordinates, not positions.
 */
#include "FerrovelCore/Arrangement/ArrangementLayout.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

namespace {

// Tolerance of the range tests of the cross-axis fit.
constexpr double rangeTolerance = 1e-6;
// How close an edge must be to count as lying on a line.
constexpr double edgeTolerance = 0.5;

// A side of a union of screens; the declaration order is the tie order of the per-display commit's
// candidates.
enum class ReconcileSide : uint8_t { right, left, bottom, top };

// The best way found so far to attach the moving union to one side of the anchor.
struct SeamCandidate {
    ReconcileSide side;
    double seamPos;      // coordinate of the edge line
    double offsetFlush;  // offset along the main axis that puts the moving union flush on the line
    double cost;         // distance of offsetFlush from the proposal on that axis
};

struct Interval {
    double lo;
    double hi;
};

// A closed span of legal offsets. The tolerance keeps an offset computed to lie exactly on a limit
// from failing through rounding.
struct Range {
    double lo;
    double hi;
    bool holds(double d) const { return lo - rangeTolerance <= d && d <= hi + rangeTolerance; }
};

// The offset along the edge at which the moving intervals share enough with the anchor intervals,
// preferring an aligned edge within `magnet`, then the proposal itself, then the nearest legal offset.
double crossAxisFit(const std::vector<Interval>& moving, const std::vector<Interval>& anchor, double proposed,
                    double minOverlap, double magnet) {
    // With nothing on one side of the seam there is no overlap to ask for, so the proposal stands.
    if (moving.empty() || anchor.empty())
        return proposed;
    std::vector<Range> ranges;
    std::vector<double> candidates;
    for (const Interval& m : moving) {
        const double mid = (m.lo + m.hi) / 2;
        // The overlap asked for is capped by the length of both edges, or a short screen could
        // never meet it. For moving 0..800, anchor 0..1080 and minOverlap 100, f is 100 and the
        // legal offsets run from 0 + 100 - 800 = -700 to 1080 - 100 - 0 = 980.
        const double need = std::min(m.hi - m.lo, minOverlap);
        for (const Interval& a : anchor) {
            const double f = std::min(a.hi - a.lo, need);
            const double lo = a.lo + f - m.hi;
            const double hi = a.hi - f - m.lo;
            if (hi >= lo)
                ranges.push_back(Range{lo, hi});
            // Collected without regard to the ranges; the loop below drops those that are not
            // legal. In the example above these are 0, 280 and 140.
            candidates.push_back(a.lo - m.lo);               // leading edges aligned
            candidates.push_back(a.hi - m.hi);               // trailing edges aligned
            candidates.push_back((a.lo + a.hi) / 2 - mid);  // centres aligned
        }
    }
    if (ranges.empty())
        return proposed;
    const auto inSomeRange = [&ranges](double d) {
        return std::any_of(ranges.begin(), ranges.end(), [d](const Range& r) { return r.holds(d); });
    };

    // Keeping only the first strictly nearest candidate makes duplicates irrelevant.
    bool snapped = false;
    double best = proposed;
    for (const double d : candidates) {
        // An alignment may be legal through any pair of intervals, not just the pair it came from.
        // Written as a negated <=, the test also rejects a NaN.
        if (!(std::abs(d - proposed) <= magnet) || !inSomeRange(d))
            continue;
        // best starts at the proposal, at distance 0, so without the flag no candidate could ever
        // be nearer and nothing would snap.
        if (!snapped || std::abs(d - proposed) < std::abs(best - proposed)) {
            snapped = true;
            best = d;
        }
    }
    // A snap wins even when the proposal itself is legal.
    if (snapped)
        return best;
    if (inSomeRange(proposed))
        return proposed;

    bool clampedAny = false;
    // The proposal is outside all ranges, so it moves to the nearest limit: 1200 becomes 980 in
    // the example. The flag is needed for the same reason as above.
    for (const Range& r : ranges) {
        const double clamped = std::min(r.hi, std::max(r.lo, proposed));
        if (!clampedAny || std::abs(clamped - proposed) < std::abs(best - proposed)) {
            clampedAny = true;
            best = clamped;
        }
    }
    return best;
}

std::vector<Interval> verticalSpans(const std::vector<const Rect*>& rects) {
    std::vector<Interval> spans;
    spans.reserve(rects.size());
    for (const Rect* r : rects)
        spans.push_back(Interval{r->minY(), r->maxY()});
    return spans;
}

std::vector<Interval> horizontalSpans(const std::vector<const Rect*>& rects) {
    std::vector<Interval> spans;
    spans.reserve(rects.size());
    for (const Rect* r : rects)
        spans.push_back(Interval{r->minX(), r->maxX()});
    return spans;
}

// Returns pointers into rects, in its order, so the vector must outlive the result and stay
// unchanged.
template <typename Pred>
std::vector<const Rect*> selectRects(const std::vector<Rect>& rects, Pred pred) {
    std::vector<const Rect*> selected;
    for (const Rect& r : rects) {
        if (pred(r))
            selected.push_back(&r);
    }
    return selected;
}

// Strict: edges exactly 0.5 apart are already on different lines.
bool near(double a, double b) { return std::abs(a - b) < edgeTolerance; }

SeamSide toSeamSide(ReconcileSide side) {
    switch (side) {
        case ReconcileSide::right: return SeamSide::right;
        case ReconcileSide::left: return SeamSide::left;
        case ReconcileSide::bottom: return SeamSide::bottom;
        case ReconcileSide::top: return SeamSide::top;
    }
    return SeamSide::right;
}

// The edge on `side` of a rectangle.
double edgeOn(const Rect& r, ReconcileSide side) {
    switch (side) {
        case ReconcileSide::right: return r.maxX();
        case ReconcileSide::left: return r.minX();
        case ReconcileSide::bottom: return r.maxY();
        case ReconcileSide::top: return r.minY();
    }
    return r.maxX();
}

// The edge of a moving rectangle that faces an anchor edge on `side`.
double facingEdge(const Rect& r, ReconcileSide side) {
    // The opposite edge to edgeOn: a group attached on the anchor's right meets it with its own
    // left edge.
    switch (side) {
        case ReconcileSide::right: return r.minX();
        case ReconcileSide::left: return r.maxX();
        case ReconcileSide::bottom: return r.minY();
        case ReconcileSide::top: return r.maxY();
    }
    return r.minX();
}

// True when the seam is a vertical line, so that x is the main axis and y the one left to
// crossAxisFit.
bool isHorizontalSide(ReconcileSide side) { return side == ReconcileSide::right || side == ReconcileSide::left; }

}  // namespace

// An empty list gives no value rather than a zero rectangle, which would pass for a screen at the
// origin. For 1920x1080 at (0, 0) and 1280x1024 at (1920, -200) the union is 3200x1280 at (0,
// -200).
std::optional<Rect> ArrangementLayout::boundingUnion(const std::vector<Rect>& rects) {
    if (rects.empty())
        return std::nullopt;
    double minX = rects.front().minX();
    double minY = rects.front().minY();
    double maxX = rects.front().maxX();
    double maxY = rects.front().maxY();
    for (const Rect& r : rects) {
        minX = std::min(minX, r.minX());
        minY = std::min(minY, r.minY());
        maxX = std::max(maxX, r.maxX());
        maxY = std::max(maxY, r.maxY());
    }
    return Rect{minX, minY, maxX - minX, maxY - minY};
}

// Puts the moving union right of everything occupied with tops aligned, or at the plane's origin
// if nothing is. The union's own corner is subtracted because its local coordinates may start
// anywhere: with minX at -1440 and the occupied area ending at 1920, x is 3360.
Point ArrangementLayout::nextClearOffset(const Rect& movingUnion, const std::vector<Rect>& occupied) {
    const auto u = boundingUnion(occupied);
    if (!u)
        return Point{-movingUnion.minX(), -movingUnion.minY()};
    return Point{u->maxX() - movingUnion.minX(), u->minY() - movingUnion.minY()};
}

// The clear offset serves as the proposal and is then committed, so that the screens at the seam
// really share an edge. The seam need not be on the right: if the heights of the two unions differ
// by more than their widths add up to, the centres are further apart vertically and the commit
// picks the top or bottom.
Point ArrangementLayout::firstRunOffset(const std::vector<Rect>& movingDisplays,
                                        const std::vector<Rect>& occupied) {
    const auto mu = boundingUnion(movingDisplays);
    if (!mu)
        return Point{};
    const Point proposed = nextClearOffset(*mu, occupied);
    if (occupied.empty())
        return proposed;
    return committedMachineOffset(movingDisplays, occupied, proposed, minSeamOverlap, magnetDistance);
}

// Treats both groups as their bounding unions when choosing the seam, so the unions end up
// touching but not overlapping. If either group is empty, the proposal comes back unchanged.
Point ArrangementLayout::committedMachineOffset(const std::vector<Rect>& movingDisplays,
                                                const std::vector<Rect>& anchorDisplays, Point proposed,
                                                double minOverlap, double magnet) {
    const auto mu = boundingUnion(movingDisplays);
    const auto au = boundingUnion(anchorDisplays);
    if (!mu || !au)
        return proposed;
    // The vector from the anchor's centre to the moving group's proposed centre; its longer
    // component decides the axis and its sign the side. For an anchor of 1920x1080 at the origin
    // and a 1000x800 screen proposed at (1800, 50) it is (1340, -90), so the screen goes to the
    // right, at x = 1920.
    const double dx = (proposed.x + mu->minX() + mu->width / 2) - (au->minX() + au->width / 2);
    const double dy = (proposed.y + mu->minY() + mu->height / 2) - (au->minY() + au->height / 2);

    // Equal components count as side by side.
    if (std::abs(dx) >= std::abs(dy)) {
        // Side by side: a vertical seam.
        const bool toTheRight = dx >= 0;
        const double flushX = toTheRight ? au->maxX() : au->minX() - mu->width;
        // Only screens that reach the union's edge on the seam take part in the fit. One set
        // further back does not touch the seam, so overlap with it would not join the two groups.
        const auto movingEdge = selectRects(movingDisplays, [&](const Rect& r) {
            return toTheRight ? near(r.minX(), mu->minX()) : near(r.maxX(), mu->maxX());
        });
        const auto anchorEdge = selectRects(anchorDisplays, [&](const Rect& r) {
            return toTheRight ? near(r.maxX(), au->maxX()) : near(r.minX(), au->minX());
        });
        const double y =
            crossAxisFit(verticalSpans(movingEdge), verticalSpans(anchorEdge), proposed.y, minOverlap, magnet);
        // flushX is where the union's left edge belongs; subtracting minX makes it an offset.
        return Point{flushX - mu->minX(), y};
    }
    // One above the other: a horizontal seam.
    const bool below = dy >= 0;
    // From here on the same steps with the axes exchanged.
    const double flushY = below ? au->maxY() : au->minY() - mu->height;
    const auto movingEdge = selectRects(movingDisplays, [&](const Rect& r) {
        return below ? near(r.minY(), mu->minY()) : near(r.maxY(), mu->maxY());
    });
    const auto anchorEdge = selectRects(anchorDisplays, [&](const Rect& r) {
        return below ? near(r.maxY(), au->maxY()) : near(r.minY(), au->minY());
    });
    const double x =
        crossAxisFit(horizontalSpans(movingEdge), horizontalSpans(anchorEdge), proposed.x, minOverlap, magnet);
    return Point{x, flushY - mu->minY()};
}

// Considers one seam per side of the anchor, takes the one that needs the smallest move along its
// main axis, and then checks that the group fits there. The flag tells the caller whether that
// seam was usable; when it is false, the offset is the whole-union commit's instead.
ArrangementLayout::CommittedOffset ArrangementLayout::committedPerDisplayOffset(
    const std::vector<Rect>& movingDisplays, const std::vector<Rect>& anchorDisplays, Point proposed,
    double minOverlap, double magnet) {
    const auto mu = boundingUnion(movingDisplays);
    const auto au = boundingUnion(anchorDisplays);
    // Without two groups there is no seam that could be blocked, so the proposal counts as legal.
    if (!mu || !au)
        return CommittedOffset{proposed, true};
    const double cx = proposed.x + mu->minX() + mu->width / 2;
    const double cy = proposed.y + mu->minY() + mu->height / 2;

    std::optional<SeamCandidate> winner;
    // Take anchors of 1920x1080 at (0, 0) and 1280x720 at (1920, 0), and an 800x300 screen
    // proposed at (2000, 740). The nearest bottom edge to its centre is 720, a move of 20; the
    // nearest right edge is 1920, a move of 80; left and top cost far more. The bottom of the
    // smaller screen wins, where the union commit could only offer 1080.
    for (const ReconcileSide side :
         {ReconcileSide::right, ReconcileSide::left, ReconcileSide::bottom, ReconcileSide::top}) {
        const bool horizontal = isHorizontalSide(side);
        const double centre = horizontal ? cx : cy;
        // The anchor edge on this side nearest to the moving centre; the first display wins ties.
        double seamPos = edgeOn(anchorDisplays.front(), side);
        for (const Rect& r : anchorDisplays) {
            const double edge = edgeOn(r, side);
            if (std::abs(edge - centre) < std::abs(seamPos - centre))
                seamPos = edge;
        }
        const double offsetFlush = seamPos - facingEdge(*mu, side);
        const double cost = std::abs(offsetFlush - (horizontal ? proposed.x : proposed.y));
        // Strictly less, so on equal cost the side listed earlier stays. The first side always
        // fills winner, which makes the dereferences below valid.
        if (!winner || cost < winner->cost)
            winner = SeamCandidate{side, seamPos, offsetFlush, cost};
    }

    const ReconcileSide side = winner->side;
    const bool horizontal = isHorizontalSide(side);
    // Several anchor screens may share the winning line, and all of them can provide the overlap.
    const auto anchorSeam =
        selectRects(anchorDisplays, [&](const Rect& r) { return near(edgeOn(r, side), winner->seamPos); });
    const auto movingSeam =
        selectRects(movingDisplays, [&](const Rect& r) { return near(facingEdge(r, side), facingEdge(*mu, side)); });

    double t;
    Point offset;
    double crossLo;
    double crossHi;
    if (horizontal) {
        t = crossAxisFit(verticalSpans(movingSeam), verticalSpans(anchorSeam), proposed.y, minOverlap, magnet);
        offset = Point{winner->offsetFlush, t};
        // The span covers the whole moving union, not just its screens on the seam, because the
        // others travel with them and could run into an anchor screen too.
        crossLo = mu->minY() + t;
        crossHi = mu->maxY() + t;
    } else {
        t = crossAxisFit(horizontalSpans(movingSeam), horizontalSpans(anchorSeam), proposed.x, minOverlap,
                         magnet);
        offset = Point{t, winner->offsetFlush};
        crossLo = mu->minX() + t;
        crossHi = mu->maxX() + t;
    }
    // Checked after the fit, since the shift along the seam decides which anchor screens the group
    // passes.
    if (isSeamLegal(anchorDisplays, toSeamSide(side), winner->seamPos, crossLo, crossHi))
        return CommittedOffset{offset, true};
    return CommittedOffset{
        committedMachineOffset(movingDisplays, anchorDisplays, proposed, minOverlap, magnet), false};
}

// The per-display commit for a single screen, with the class's standard overlap and magnet
// distances.
ArrangementLayout::LandingSeat ArrangementLayout::landingSeat(const Rect& movingScreen,
                                                              const std::vector<Rect>& anchorScreens,
                                                              Point proposed) {
    // With no screens to attach to, any place will do.
    if (anchorScreens.empty())
        return LandingSeat{proposed, true};
    const auto committed =
        committedPerDisplayOffset({movingScreen}, anchorScreens, proposed, minSeamOverlap, magnetDistance);
    return LandingSeat{committed.offset, committed.legal};
}

// A seam is blocked when an anchor screen lies wholly beyond its line and shares more than 0.5 of
// the moving span. With a 1280x720 screen at (1920, 0), a right seam at 1920 and a span of
// 600..900, the overlap is 720 - 600 = 120, so it is illegal; a span of 740..1040 passes below
// that screen.
bool ArrangementLayout::isSeamLegal(const std::vector<Rect>& anchorDisplays, SeamSide seamSide, double seamPos,
                                    double crossLo, double crossHi) {
    for (const Rect& r : anchorDisplays) {
        bool beyond = false;
        double spanLo = 0;
        double spanHi = 0;
        switch (seamSide) {
            case SeamSide::left:
                // The tolerance lets a screen that starts or ends on the seam line itself count as
                // beyond it.
                beyond = r.maxX() <= seamPos + edgeTolerance;
                spanLo = r.minY();
                spanHi = r.maxY();
                break;
            case SeamSide::right:
                beyond = r.minX() >= seamPos - edgeTolerance;
                spanLo = r.minY();
                spanHi = r.maxY();
                break;
            case SeamSide::top:
                beyond = r.maxY() <= seamPos + edgeTolerance;
                spanLo = r.minX();
                spanHi = r.maxX();
                break;
            case SeamSide::bottom:
                beyond = r.minY() >= seamPos - edgeTolerance;
                spanLo = r.minX();
                spanHi = r.maxX();
                break;
        }
        // Negative when the spans are apart and 0 when they just touch; neither blocks the seam.
        const double overlap = std::min(crossHi, spanHi) - std::max(crossLo, spanLo);
        if (beyond && overlap > edgeTolerance)
            return false;
    }
    return true;
}

}  // namespace ferrovel
