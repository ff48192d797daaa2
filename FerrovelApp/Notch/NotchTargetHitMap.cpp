/*
 * Finds the target under a point by walking the frames in the map's key order, so where two frames
 * overlap, the target that sorts first wins.
 */
#include "FerrovelApp/Notch/NotchTargetHitMap.h"

namespace ferrovel {

std::optional<NotchTarget> NotchTargetHitMap::target(Point at) const {
    for (const auto& [target, frame] : frames) {
        if (frame.contains(at))
            return target;
    }
    return std::nullopt;
}

NotchTargetHitMap NotchTargetHitMap::merged(const std::vector<std::pair<NotchTarget, Rect>>& reports) {
    NotchTargetHitMap map;
    for (const auto& [target, frame] : reports)
        map.frames[target] = frame;
    return map;
}

}  // namespace ferrovel
