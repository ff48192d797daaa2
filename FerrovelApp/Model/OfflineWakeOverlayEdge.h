#pragma once

#include "FerrovelApp/EdgeOverlays/EdgeOverlaySignaling.h"
#include "FerrovelApp/WakeCoordinator/OfflineWakeSeam.h"

namespace ferrovel {

// The overlay edge an offline wake seam lies on.
inline OverlayEdge overlayEdge(OfflineWakeEdge edge) {
    switch (edge) {
        case OfflineWakeEdge::left:
            return OverlayEdge::left;
        case OfflineWakeEdge::right:
            return OverlayEdge::right;
        case OfflineWakeEdge::top:
            return OverlayEdge::top;
        case OfflineWakeEdge::bottom:
            break;
    }
    return OverlayEdge::bottom;
}

}  // namespace ferrovel
