#pragma once
#include <optional>

#include "FerrovelCore/Geometry/Rect.h"

class QRect;
class QScreen;

namespace ferrovel {

// The housing of a hardware notch: how wide and how tall it is, in points.
struct NotchHardware {
    double neckWidth = 0;
    double hardwareHeight = 0;
    bool operator==(const NotchHardware&) const = default;
};

// What the notch layout needs of one screen. Frames are in the notch's screen space: points, origin at
// the bottom left of the primary screen, y growing upward, so a screen's top edge is its frame's maxY.
struct NotchScreenSnapshot {
    Rect frame;
    Rect visibleFrame;                            // the frame less the desktop's panels
    double safeAreaTop = 0;                       // above 0 only where a camera housing cuts the top
    std::optional<double> auxiliaryTopLeftWidth;  // the menu bar's areas beside a housing
    std::optional<double> auxiliaryTopRightWidth;
    double scale = 1;  // device pixels per point, never below 1

    bool operator==(const NotchScreenSnapshot&) const = default;

    // The housing, when the top has a positive safe area, both side areas and room for a neck between
    // them; none on every other screen.
    std::optional<NotchHardware> hardwareNotch() const;

    // A screen as Qt reports it (top-left space, y down), turned into the notch's space by the primary
    // screen's geometry. No desktop screen has a housing: the safe area is 0 and no side area exists.
    static NotchScreenSnapshot fromQt(const QRect& geometry, const QRect& availableGeometry,
                                      double devicePixelRatio, const QRect& primaryGeometry);
    // A live screen, beside the application's primary screen.
    static NotchScreenSnapshot of(const QScreen& screen);
};

// A frame of the notch's space as Qt window geometry (top left, y down), by the primary screen's
// geometry. Each edge is rounded to a whole point, halves away from zero; a frame that is not finite
// gives an empty rectangle.
QRect notchQtWindowGeometry(const Rect& frame, const QRect& primaryGeometry);

}  // namespace ferrovel
