/*
 * Computes where a notice's window and pill go on a screen. Both forms are centred on the screen
 * and measured down from its top edge. Only the window's origin is rounded to whole points; its
 * size is used as given.
 */
#include "FerrovelApp/NotchHUD/NotchHUDPlacement.h"

#include <cmath>

namespace ferrovel::NotchHUDGeometry {

namespace {
double midX(const Rect& frame) {
    return (frame.minX() + frame.maxX()) / 2;
}
}  // namespace

// A row of 121.3 gives 122 + 34 = 156. A zero, negative or non-finite row counts as 0 and gives
// 34.
double capsuleWidth(double rowFittingWidth) {
    const double row = std::isfinite(rowFittingWidth) && rowFittingWidth > 0 ? std::ceil(rowFittingWidth) : 0;
    return row + capsulePadding;
}

NotchHUDPlacement notch(const NotchScreenSnapshot& screen, const NotchHardware& hardware) {
    const double n = hardware.neckWidth;
    const double h = hardware.hardwareHeight;
    // For a 32-point housing the pill is 68 high and the panel 90, so on a screen whose top is at
    // 1000 the panel starts at 910.
    const double pillHeight = h + notchDrop;
    NotchHUDPlacement placement;
    placement.notchMode = true;
    // Whole points, halves away from zero (std::round).
    placement.panelFrame = Rect{std::round(midX(screen.frame) - n / 2),
                                std::round(screen.frame.maxY() - pillHeight - notchOvershootPad), n,
                                pillHeight + notchOvershootPad};
    // It covers the housing and reaches below it; the room underneath stays clear.
    placement.pillFrame = Rect{0, notchOvershootPad, n, pillHeight};
    // The middle of the band below the housing.
    placement.contentOffsetY = h / 2;
    placement.cornerRadius = notchBottomRadius;
    placement.roundsTopCorners = false;
    placement.shadowOpacity = 0;
    return placement;
}

NotchHUDPlacement capsule(const NotchScreenSnapshot& screen, double width) {
    const std::optional<NotchHardware> hardware = screen.hardwareNotch();
    // With a 32-point housing the capsule starts 36 below the top edge, otherwise 3.
    const double gap = hardware ? hardware->hardwareHeight + capsuleNotchGap : capsuleTopGap;
    NotchHUDPlacement placement;
    placement.panelFrame = Rect{std::round(midX(screen.frame) - width / 2),
                                std::round(screen.frame.maxY() - gap - capsuleHeight), width, capsuleHeight};
    placement.pillFrame = Rect{0, 0, width, capsuleHeight};
    placement.cornerRadius = capsuleRadius;
    placement.shadowOpacity = capsuleShadowOpacity;
    return placement;
}

}  // namespace ferrovel::NotchHUDGeometry
