#pragma once
#include <optional>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Arrangement/AuthoredSeam.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Geometry/SeamSide.h"

namespace ferrovel {

// The rules for placing one Mac's screens against another's in the shared plane, and for keeping a pair
// arrangement sound when displays change. "Moving" names the Mac or screen being placed, given in its
// own coordinates (an offset puts it into the plane); "anchor" names the screens it is placed against,
// already in the plane. y grows downward, so "top" is the side of smaller y. Every operation is pure.
struct ArrangementLayout {
    ArrangementLayout() = delete;

    // The least length of shared edge, in points, for an edge the pointer may cross.
    static constexpr double minSeamOverlap = 100.0;
    // How far an aligned edge pulls a dragged screen, in points.
    static constexpr double magnetDistance = 24.0;

    // Where a single dragged screen lands, and whether that seat obeys the seam rules (false when the
    // proposal had to give way to the machine-level fallback).
    struct LandingSeat {
        Point point;
        bool legal = true;
        bool operator==(const LandingSeat&) const = default;
    };

    // The result of the per-display commit.
    struct CommittedOffset {
        Point offset;
        bool legal = true;
        bool operator==(const CommittedOffset&) const = default;
    };

    // ---- Placing screens

    // The bounding rectangle of the list; absent for an empty list.
    static std::optional<Rect> boundingUnion(const std::vector<Rect>& rects);

    // The offset that puts the moving union right of everything occupied, tops aligned; with nothing
    // occupied, the union's origin lands on the plane's origin.
    static Point nextClearOffset(const Rect& movingUnion, const std::vector<Rect>& occupied);

    // Where a Mac joining the arrangement goes: right of everything occupied, docked by the
    // machine-level commit.
    static Point firstRunOffset(const std::vector<Rect>& movingDisplays, const std::vector<Rect>& occupied);

    // The machine-level commit: the moving Mac docked flush on the side of the anchor its centre lies
    // towards (side by side on a diagonal), then slid along the edge so that its edge displays share at
    // least `minOverlap` points (never more than either display's length) with the anchor's, pulled onto
    // an aligned edge within `magnet` points.
    static Point committedMachineOffset(const std::vector<Rect>& movingDisplays,
                                        const std::vector<Rect>& anchorDisplays, Point proposed, double minOverlap,
                                        double magnet);

    // The per-display commit: docked on the cheapest side against the nearest anchor edge on that side,
    // slid along the edge as in the machine-level commit; when the seat would lie over an anchor display
    // beyond the seam line, the machine-level commit of the same arguments with `legal` false.
    static CommittedOffset committedPerDisplayOffset(const std::vector<Rect>& movingDisplays,
                                                     const std::vector<Rect>& anchorDisplays, Point proposed,
                                                     double minOverlap, double magnet);

    // Where one dragged screen lands against the anchor screens, with the editor's overlap and magnet.
    static LandingSeat landingSeat(const Rect& movingScreen, const std::vector<Rect>& anchorScreens,
                                   Point proposed);

    // False when some anchor display lies beyond the seam line on the moving side (on `seamSide` of the
    // anchor) and overlaps the moving span [crossLo, crossHi] along the line by more than half a point.
    static bool isSeamLegal(const std::vector<Rect>& anchorDisplays, SeamSide seamSide, double seamPos,
                            double crossLo, double crossHi);

    // ---- Keeping an arrangement sound

    // The offset of Mac `of` relative to this Mac's offset; missing entries count as (0, 0).
    static Point selfRelativeOffset(const MachineID& of, const LayoutPlacement& placement, const MachineID& selfID);

    // The placement with this Mac's machine replaced, every other Mac moved to stay touching this Mac's
    // new screens on the side it lay on, sharing at least one point of edge; virtual origins rebuilt from
    // the offsets.
    static LayoutPlacement replacingSelfMachine(const LayoutPlacement& placement, const MachineID& selfID,
                                                const Machine& machine);

    // The placement with this Mac's displays changed, keeping the authored seam: the peer's seam display
    // stays flush against the local seam display's authored side at the authored offset along the edge.
    // Without a usable seam the Macs are tiled afresh, the old offsets serving as hints.
    static LayoutPlacement replacingDisplayTopology(const LayoutPlacement& placement, const MachineID& selfID,
                                                    const Machine& machine,
                                                    const std::optional<AuthoredSeam>& seam);

    // The edge between this Mac and its peer: the pair of displays within 1 point of each other along
    // the longest shared stretch (then the smaller gap, then the smaller display IDs).
    static std::optional<AuthoredSeam> detectAuthoredSeam(const MachineID& selfID, const MachineMap& machines,
                                                          const VirtualOriginMap& virtualOrigins);

    // Offsets stored by older releases, repaired; absent when there is nothing to repair.
    static std::optional<OffsetMap> repairLegacyOffsets(const MachineID& selfID, const MachineMap& machines,
                                                        const OffsetMap& offsets,
                                                        const std::optional<AuthoredSeam>& authoredSeam);

    // The placement with every offset shifted so that this Mac's offset is (0, 0); machines and virtual
    // origins unchanged.
    static LayoutPlacement normalizedToSelfOrigin(const LayoutPlacement& placement, const MachineID& selfID);
};

}  // namespace ferrovel
