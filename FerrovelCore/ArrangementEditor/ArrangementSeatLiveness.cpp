/*
 * Decides whether a Mac counts as offline and where a dragged Mac's rows end up. A row id is first
 * resolved to its Mac, because all rows of one Mac move by a single offset. committedDragOffset
 * gets that offset from ArrangementLayout, and committedRect applies it to the named row alone;
 * both give nothing for an unknown id or when the layout yields no offset.
 */
#include "FerrovelCore/ArrangementEditor/ArrangementSeatLiveness.h"

#include <cmath>
#include <unordered_set>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Arrangement/ArrangementStamp.h"

namespace ferrovel {

namespace {

// The rectangle with its origin at its minimum corner and no negative side.
Rect standardFormRect(const Rect& r) {
    // With minX() at 100 and a width of -40, x becomes 60 and the width 40.
    const double x = r.width < 0 ? r.minX() + r.width : r.minX();
    const double y = r.height < 0 ? r.minY() + r.height : r.minY();
    return Rect{x, y, std::abs(r.width), std::abs(r.height)};
}

// Returns a pointer into rows, valid only while that vector lives unchanged. The first match wins
// if an id is repeated, and null means no match.
const ArrangementScreenRow* seatRowWithID(const std::string& rowID,
                                          const std::vector<ArrangementScreenRow>& rows) {
    for (const auto& row : rows) {
        if (row.id == rowID)
            return &row;
    }
    return nullptr;
}

}  // namespace

bool ArrangementSeatLiveness::isOffline(const std::string& machineID, bool isLocal,
                                        const std::vector<PeerSignals>& signals) {
    std::unordered_set<std::string> reachable;
    for (const auto& s : signals) {
        // Either signal alone makes a Mac reachable; one without a record never enters the set.
        if (s.hasLANMatch || s.hasLiveSession)
            reachable.insert(s.machineID);
    }
    return ArrangementScreenOnlinePolicy::isOffline(isLocal, machineID, reachable);
}

std::vector<Rect> ArrangementSeatLiveness::otherMachineRects(const std::string& machineID,
                                                             const std::vector<ArrangementScreenRow>& rows) {
    std::vector<Rect> rects;
    for (const auto& row : rows) {
        if (row.machineID != machineID)
            rects.push_back(row.rect);
    }
    return rects;
}

std::vector<ArrangementScreenRow> ArrangementSeatLiveness::machineRows(
    const std::string& rowID, const std::vector<ArrangementScreenRow>& rows) {
    std::vector<ArrangementScreenRow> result;
    const ArrangementScreenRow* named = seatRowWithID(rowID, rows);
    if (!named)
        return result;
    const std::string machine = named->machineID;
    for (const auto& row : rows) {
        if (row.machineID == machine)
            result.push_back(row);
    }
    return result;
}

std::optional<Point> ArrangementSeatLiveness::committedDragOffset(
    const std::string& rowID, const std::vector<ArrangementScreenRow>& rows, Point proposed) {
    const ArrangementScreenRow* named = seatRowWithID(rowID, rows);
    if (!named)
        return std::nullopt;
    std::vector<Rect> moving;
    std::vector<Rect> anchors;
    // Each row lands in exactly one list. Offline rows are not filtered out, so they still serve
    // as anchors for the moving Mac.
    for (const auto& row : rows)
        (row.machineID == named->machineID ? moving : anchors).push_back(standardFormRect(row.rect));
    return ArrangementLayout::committedPerDisplayOffset(moving, anchors, proposed,
                                                        ArrangementLayout::minSeamOverlap,
                                                        ArrangementLayout::magnetDistance)
        .offset;
}

std::optional<Rect> ArrangementSeatLiveness::committedRect(const std::string& rowID,
                                                           const std::vector<ArrangementScreenRow>& rows,
                                                           Point proposed) {
    const ArrangementScreenRow* named = seatRowWithID(rowID, rows);
    const auto offset = committedDragOffset(rowID, rows, proposed);
    if (!named || !offset)
        return std::nullopt;
    // The stored rect is moved, not its standard form, and keeps its size: an origin of (100, 50)
    // with an offset of (20, -10) becomes (120, 40).
    Rect moved = named->rect;
    moved.origin = Point{moved.origin.x + offset->x, moved.origin.y + offset->y};
    return moved;
}

}  // namespace ferrovel
