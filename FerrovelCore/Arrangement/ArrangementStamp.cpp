#include "FerrovelCore/Arrangement/ArrangementStamp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"

namespace ferrovel {

ArrangementLWW::Decision ArrangementLWW::decide(const ArrangementStamp& incoming, const ArrangementStamp& local) {
    if (incoming.revision > local.revision)
        return Decision::apply;
    if (incoming.revision < local.revision)
        return Decision::rejectAndResync;
    if (incoming.editor == local.editor)
        return Decision::rejectSameStamp;
    return local.editor < incoming.editor ? Decision::apply : Decision::reject;
}

uint64_t ArrangementLWW::nextRevision(uint64_t local, uint64_t peerHighest) {
    const uint64_t highest = std::max(local, peerHighest);
    if (highest == std::numeric_limits<uint64_t>::max())
        return highest;
    return highest + 1;
}

Point ArrangementSnap::snappedOffset(const Rect& m, const Rect& a, Point p) {
    const double dx = (p.x + m.minX() + m.width / 2) - (a.minX() + a.width / 2);
    const double dy = (p.y + m.minY() + m.height / 2) - (a.minY() + a.height / 2);
    if (std::abs(dx) >= std::abs(dy)) {
        const double left = dx >= 0 ? a.maxX() : a.minX() - m.width;
        return Point{left - m.minX(), p.y};
    }
    const double top = dy >= 0 ? a.maxY() : a.minY() - m.height;
    return Point{p.x, top - m.minY()};
}

Point ArrangementSnap::snappedOffset(const Rect& m, const std::vector<Rect>& anchors, Point p) {
    if (anchors.empty())
        return p;
    std::optional<Point> best;
    double bestDistance = 0;
    for (const Rect& anchor : anchors) {
        const Point candidate = snappedOffset(m, anchor, p);
        const Rect placed{m.minX() + candidate.x, m.minY() + candidate.y, m.width, m.height};
        const bool collides = std::any_of(anchors.begin(), anchors.end(),
                                          [&placed](const Rect& other) { return placed.intersects(other); });
        if (collides)
            continue;
        const double distance = squaredDistance(candidate, p);
        if (!best || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    if (best)
        return *best;
    const Rect u = *ArrangementLayout::boundingUnion(anchors);
    return Point{u.maxX() - m.minX(), u.minY() - m.minY()};
}

}  // namespace ferrovel
