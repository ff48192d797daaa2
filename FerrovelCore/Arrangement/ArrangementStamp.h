#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// The version of an arrangement: a revision that grows by one with every change, and its writer.
struct ArrangementStamp {
    uint64_t revision = 0;
    std::string editor;  // compared as text

    static ArrangementStamp zero() { return ArrangementStamp{}; }
    bool operator==(const ArrangementStamp&) const = default;
};

// Last writer wins between two stamped arrangements.
struct ArrangementLWW {
    ArrangementLWW() = delete;

    enum class Decision : uint8_t {
        apply,            // the incoming arrangement is newer: take it
        reject,           // same revision from a writer that loses the tie: keep the local one
        rejectSameStamp,  // the same stamp: nothing to do
        rejectAndResync,  // older than the local one: keep it, and the sender is behind
    };

    // Newer revisions win; on equal revisions the greater editor text wins.
    static Decision decide(const ArrangementStamp& incoming, const ArrangementStamp& local);

    // One past the highest revision either side has seen, saturating at the largest revision.
    static uint64_t nextRevision(uint64_t local, uint64_t peerHighest);
};

// Docking a moving union of screens flush against other screens, without the overlap and magnet rules.
struct ArrangementSnap {
    ArrangementSnap() = delete;

    // The offset that docks the moving union (local coordinates) flush on the side of the anchor union
    // its centre lies towards (side by side on a diagonal), keeping the proposed position along the edge.
    static Point snappedOffset(const Rect& movingLocalUnion, const Rect& anchorVirtualUnion, Point proposed);

    // The nearest docking against any one anchor that covers none of them; right of all anchors, tops
    // aligned, when every docking would.
    static Point snappedOffset(const Rect& movingLocalUnion, const std::vector<Rect>& anchors, Point proposed);

    // The same docking for a single display's frame.
    static Point snappedVirtualOrigin(const Rect& movingDisplay, const std::vector<Rect>& anchors,
                                      Point proposed) {
        return snappedOffset(movingDisplay, anchors, proposed);
    }
};

// Whether a screen shown in the arrangement editor belongs to a Mac that cannot be reached right now.
struct ArrangementScreenOnlinePolicy {
    ArrangementScreenOnlinePolicy() = delete;

    // This Mac is never offline; another Mac is offline unless its ID is among the reachable ones.
    static bool isOffline(bool isLocal, const std::string& machineID,
                          const std::unordered_set<std::string>& reachableMachineIDs) {
        return !isLocal && !reachableMachineIDs.contains(machineID);
    }
};

}  // namespace ferrovel
