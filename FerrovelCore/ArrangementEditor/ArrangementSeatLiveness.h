#pragma once
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// Whether a Mac's tiles are shown offline, and where a dragged Mac's tiles land once the seam rules
// are applied. Pure functions over the editor's rows.
struct ArrangementSeatLiveness {
    ArrangementSeatLiveness() = delete;

    // What the editor knows of one paired Mac's presence.
    struct PeerSignals {
        std::string machineID;
        bool hasLANMatch = false;         // discovery sees it on the local network
        bool hasLiveSession = false;      // it has a live connection
        bool hasCachedPlacement = false;  // a placement of it is cached; never makes it online
        bool operator==(const PeerSignals&) const = default;
    };

    // This Mac is never offline; another Mac is offline unless some record of it is discovered or
    // connected (a Mac without a record is offline).
    static bool isOffline(const std::string& machineID, bool isLocal,
                          const std::vector<PeerSignals>& peerSignals);

    // The rects of every row of any other Mac, in row order.
    static std::vector<Rect> otherMachineRects(const std::string& machineID,
                                               const std::vector<ArrangementScreenRow>& rows);
    // Every row of the Mac that owns the row with that id (that row included), in row order; empty
    // when no row has that id.
    static std::vector<ArrangementScreenRow> machineRows(const std::string& rowID,
                                                         const std::vector<ArrangementScreenRow>& rows);
    // The translation to commit for the whole Mac of that row: its rows docked against every other
    // Mac's rows by the per-display rule (seam overlap 100, magnet 24); none when no row has that id.
    static std::optional<Point> committedDragOffset(const std::string& rowID,
                                                    const std::vector<ArrangementScreenRow>& rows,
                                                    Point proposed);
    // That row's rect moved by the committed translation; none when no row has that id.
    static std::optional<Rect> committedRect(const std::string& rowID,
                                             const std::vector<ArrangementScreenRow>& rows, Point proposed);
};

}  // namespace ferrovel
