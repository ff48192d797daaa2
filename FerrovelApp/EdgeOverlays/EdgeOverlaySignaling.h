#pragma once
#include <cstdint>

#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// A screen edge of an overlay, or the direction of a movement (left, right, top, bottom; the order of
// EdgeFunnelBarrier::Edge).
enum class OverlayEdge : uint8_t { left, right, top, bottom };

// The edge peek the edge-crossing driver shows while the pointer approaches or crosses an edge. Each
// signal may come from any thread (the input tap's among them) and returns at once; the overlay does
// its work on the main queue.
class EdgeOverlaySignaling {
public:
    virtual ~EdgeOverlaySignaling() = default;
    // The peek on `edge` of the screen that contains `at` (global display coordinates).
    virtual void showPeek(OverlayEdge edge, Point at) = 0;
    virtual void hidePeek() = 0;
};

}  // namespace ferrovel
