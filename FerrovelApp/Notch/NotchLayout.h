#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "FerrovelApp/Notch/NotchDropViewState.h"
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// The panel's form: unfolding from a hardware notch of that size, or floating from a plain top edge.
struct NotchFormFactor {
    enum class Kind : uint8_t { physical, floating };
    Kind kind = Kind::floating;
    double neckWidth = 0;       // physical
    double hardwareHeight = 0;  // physical

    bool operator==(const NotchFormFactor&) const = default;
    static NotchFormFactor physical(double neckWidth, double hardwareHeight) {
        return {Kind::physical, neckWidth, hardwareHeight};
    }
    static NotchFormFactor floating() { return {}; }
    bool isFloating() const { return kind == Kind::floating; }
};

struct NotchInsets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;
    bool operator==(const NotchInsets&) const = default;
};

struct NotchSize {
    double width = 0;
    double height = 0;
    bool operator==(const NotchSize&) const = default;
};

// The largest content any phase of one drag session may ask for; it fixes the window for the session.
struct NotchSessionBounds {
    double maximumIntrinsicWidth = 0;
    double maximumContentHeight = 0;
    bool operator==(const NotchSessionBounds&) const = default;
};

// The panel's frames on one screen, in the notch's screen space (y up), rounded to device pixels.
struct NotchLayout {
    NotchFormFactor formFactor;
    Rect panelFrame;     // the visible body on the screen
    Rect bodyFrame;      // the body in its own space: origin 0, the body's size
    Rect envelopeFrame;  // the window: the session's largest body, with room for the shadow
    double shadowPad = 0;
    NotchSize notchStartSize;  // what the shape unfolds from: the housing, or a small stub
    Rect deviceNotchRect;      // the housing inside the body; all zero when floating
    NotchInsets contentInsets;
    double topCornerRadius = 13;
    double bottomRadius = 22;

    bool operator==(const NotchLayout&) const = default;

    // The layout for content of `intrinsicWidth` × `contentHeight` on the screen, inside a window sized
    // for the session. A width that is not a number takes the narrowest body.
    static NotchLayout make(const NotchScreenSnapshot& screen, double intrinsicWidth, double contentHeight,
                            const NotchSessionBounds& session);
};

// The widest body a screen of visible width `visibleWidth` allows: 70 % of it, at least 720 points
// unless the screen is narrower, never within 24 points of its edges, never below 220.
double notchMaximumBodyWidth(double visibleWidth);

// A length or origin on the device pixels of a screen of that scale, halves away from zero.
double notchPixelRounded(double value, double scale);

// What the panel's shape animates on: a change of any field starts the animation.
struct NotchAnimationKey {
    NotchDropPhase phase = NotchDropPhase::hidden;
    bool revealed = false;
    int64_t childCount = 0;
    double shapeWidth = 0;
    double shapeHeight = 0;

    bool operator==(const NotchAnimationKey&) const = default;
    static NotchAnimationKey of(const NotchDropViewState& state, const NotchLayout& layout, bool revealed);
};

}  // namespace ferrovel
