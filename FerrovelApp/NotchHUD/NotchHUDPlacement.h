#pragma once
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// Where one notch notice goes on one screen, and the look of its shape. Frames are in the notch's
// screen space (points, origin at the bottom left, y up); the pill's frame is inside the panel's.
struct NotchHUDPlacement {
    bool notchMode = false;     // drawn as an extension of the hardware notch
    Rect panelFrame;            // the window
    Rect pillFrame;             // the black shape, in the window
    double contentOffsetY = 0;  // how far below the pill's centre the symbol and text sit
    double cornerRadius = 0;
    bool roundsTopCorners = true;  // false: only the bottom two corners are round
    double shadowOpacity = 0;
    bool operator==(const NotchHUDPlacement&) const = default;
};

namespace NotchHUDGeometry {

inline constexpr double capsuleHeight = 32;
inline constexpr double capsuleRadius = 16;
inline constexpr double capsuleShadowOpacity = 0.22;
// Room around the symbol-and-text row inside a capsule, both sides together.
inline constexpr double capsulePadding = 34;
// How far the notch form reaches below the hardware notch, its bottom corners' radius, and the
// transparent room under it for the spring's overshoot.
inline constexpr double notchDrop = 36;
inline constexpr double notchBottomRadius = 14;
inline constexpr double notchOvershootPad = 22;
// The capsule's gap below the top edge, or below a hardware notch.
inline constexpr double capsuleTopGap = 3;
inline constexpr double capsuleNotchGap = 4;

// A capsule fitted around a row of that fitting width: rounded up to a whole point, plus the padding.
double capsuleWidth(double rowFittingWidth);
// The notch form on a screen with that housing: as wide as the neck, hanging out of the notch.
NotchHUDPlacement notch(const NotchScreenSnapshot& screen, const NotchHardware& hardware);
// The capsule centred under the top edge, or under the notch when the screen has one.
NotchHUDPlacement capsule(const NotchScreenSnapshot& screen, double width);

}  // namespace NotchHUDGeometry

}  // namespace ferrovel
