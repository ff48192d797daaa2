#pragma once
#include "FerrovelApp/EdgeOverlays/EdgeOverlaySignaling.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// The seam glow the cross-Mac drag owner shows while a drag waits at a screen edge: a persistent
// peek, hidden with a short fade. Main queue only.
class DragSeamGlowing {
public:
    virtual ~DragSeamGlowing() = default;
    // The peek on `edge` of the screen containing `at` (global coordinates); a persistent one stays
    // until hidden.
    virtual void showPeek(OverlayEdge edge, bool persistent, Point at) = 0;
    virtual void hidePeek(double fadeDuration) = 0;
    // Stops a pending automatic dismissal of the peek.
    virtual void cancelPeekDismiss() = 0;
};

}  // namespace ferrovel
