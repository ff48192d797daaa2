#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Geometry/SeamHealth.h"
#include "FerrovelCore/Mesh/ScreenID.h"

namespace ferrovel {

// Why the pointer cannot cross one shared edge, before it is worded.
struct DeadSeamReason {
    enum class Kind : uint8_t {
        paused,           // names: the paused Mac
        overlapTooShort,  // overlap and requiredOverlap
        unpaired,         // names: the Mac of the pair's first screen, then of its second
    };
    Kind kind = Kind::paused;
    std::vector<std::string> names;
    double overlap = 0;
    double requiredOverlap = 0;
    bool operator==(const DeadSeamReason&) const = default;
};

// Words a reason; the app passes one that reads its string table.
using DeadSeamReasonText = std::function<std::string(const DeadSeamReason&)>;

// The reason in English, overlaps written as whole points.
std::string englishDeadSeamReason(const DeadSeamReason& reason);

// Which shared edges between the editor's screens the pointer cannot cross and why, and which Macs
// have no edge the pointer could cross into another Mac's screens. Pure functions: the verdict on an
// edge is judged on the live placement, the mark is drawn where the canvas shows the screens.
struct ArrangementDeadSeamEvaluator {
    ArrangementDeadSeamEvaluator() = delete;

    // Shared edge needed, in points, for the pointer to find it.
    static constexpr double minOverlap = 100;
    // A mark's thickness across the edge, in layout points.
    static constexpr double markThickness = 4;
    // How far apart two edges may be and still be the shared one.
    static constexpr double edgeTolerance = 0.5;

    // One placed display matched to a canvas row.
    struct Screen {
        std::string id;           // the row's
        MachineID machineID;      // the display's
        std::string machineName;  // the row's, used in reasons
        Rect evalRect;            // the display's rect in the live placement: judged
        Rect canvasRect;          // the row's rect: where the mark goes
        bool operator==(const Screen&) const = default;
    };

    // The placed displays matched to rows, in the placement's display order (machine ID, then display
    // ID): first by exact identity, then by the loose one for displays still unmatched. A display
    // without identity or without a free online row of its Mac is left out; a row matches at most one
    // display.
    static std::vector<Screen> screens(const std::optional<LayoutPlacement>& placement,
                                       const std::vector<ArrangementScreenRow>& rows,
                                       const std::map<DisplayRef, ScreenID>& screenIDs);

    // One mark per pair of matched screens that the pointer cannot cross, in pair order: a paused Mac
    // other than this one first, then a too short edge, then an edge to a Mac not paired with this one
    // (only where one side is this Mac, the Mac of the first local row).
    static std::vector<DeadSeamMark> deadSeams(const std::optional<LayoutPlacement>& placement,
                                               const std::vector<ArrangementScreenRow>& rows,
                                               const std::map<DisplayRef, ScreenID>& screenIDs,
                                               const MachinePairSet& pairedMachines,
                                               const std::set<MachineID>& pausedMachines,
                                               const DeadSeamReasonText& reasonText);
    // As above, worded in English.
    static std::vector<DeadSeamMark> deadSeams(const std::optional<LayoutPlacement>& placement,
                                               const std::vector<ArrangementScreenRow>& rows,
                                               const std::map<DisplayRef, ScreenID>& screenIDs,
                                               const MachinePairSet& pairedMachines,
                                               const std::set<MachineID>& pausedMachines);

    // A thin rectangle of the given thickness centred on the edge a and b share.
    static Rect seamRect(const Rect& a, const Rect& b, double thickness);

    // The online Macs, ascending, none of whose rows has an edge the pointer could cross into another
    // online Mac's row, judged on the rows' own rects with pairing playing no part; empty with fewer than
    // two online Macs.
    static std::vector<std::string> isolatedMachines(const std::vector<ArrangementScreenRow>& rows);

    // The rows grouped by machine ID, each list in input order.
    static std::map<std::string, std::vector<ArrangementScreenRow>> rowsByMachine(
        const std::vector<ArrangementScreenRow>& rows);
};

}  // namespace ferrovel
