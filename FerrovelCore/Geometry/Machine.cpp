#include "FerrovelCore/Geometry/Machine.h"

#include <algorithm>

namespace ferrovel {

Rect Machine::localUnion() const {
    if (displays.empty())
        return Rect{};
    double minX = displays.front().frame.minX();
    double minY = displays.front().frame.minY();
    double maxX = displays.front().frame.maxX();
    double maxY = displays.front().frame.maxY();
    for (const Display& display : displays) {
        minX = std::min(minX, display.frame.minX());
        minY = std::min(minY, display.frame.minY());
        maxX = std::max(maxX, display.frame.maxX());
        maxY = std::max(maxY, display.frame.maxY());
    }
    return Rect{minX, minY, maxX - minX, maxY - minY};
}

}  // namespace ferrovel
