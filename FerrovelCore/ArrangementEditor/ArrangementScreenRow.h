#pragma once
#include <optional>
#include <string>

#include "FerrovelCore/Geometry/Rect.h"
#include "FerrovelCore/Mesh/ScreenID.h"

namespace ferrovel {

// One screen as the arrangement editor draws it: a tile on the canvas. All geometry is in layout points
// (the shared plane, y growing downward).
struct ArrangementScreenRow {
    std::string id;           // unique key of the tile, of its focus and of its hover cursor
    ScreenID screenID;        // not drawn; matches the row to a placed display
    std::string machineID;    // every row of one Mac moves together while dragged
    std::string machineName;  // shown in the tile's badge
    Rect rect;
    std::string resolution;  // shown as it stands in the tile's middle
    bool isLocal = false;    // the screen belongs to this Mac
    bool isBuiltIn = false;  // a built-in panel: a small glyph above the resolution
    bool isOffline = false;  // the Mac cannot be reached: dimmed and takes no input
    bool isDisplayAsleep = false;
    bool isPaused = false;  // the Mac has paused sharing

    bool operator==(const ArrangementScreenRow&) const = default;
};

// A shared edge the pointer cannot cross, drawn as a thin red mark.
struct DeadSeamMark {
    std::string id;      // the two rows' ids joined by "|"
    Rect edge;           // a thin rectangle on the shared edge, in layout points
    std::string reason;  // the sentence the editor lists; the canvas does not draw it
    std::optional<std::string> pairWithMachineID;  // only on an unpaired edge: the Mac on the far side

    bool operator==(const DeadSeamMark&) const = default;
};

}  // namespace ferrovel
