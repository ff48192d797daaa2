#pragma once
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "FerrovelApp/Notch/NotchDropViewState.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// Where the chooser's cells lie in the panel's own space (origin top left of the envelope, y down),
// so a drag location can be turned into the target under it.
struct NotchTargetHitMap {
    std::map<NotchTarget, Rect> frames;

    bool operator==(const NotchTargetHitMap&) const = default;

    // The target whose frame holds the point: inside, or on its left or top edge, not on its right or
    // bottom edge. None when no frame holds it.
    std::optional<NotchTarget> target(Point at) const;

    // The frames the cells reported, merged in view order: a target reported again keeps its later
    // frame.
    static NotchTargetHitMap merged(const std::vector<std::pair<NotchTarget, Rect>>& reports);
};

}  // namespace ferrovel
