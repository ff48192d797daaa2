/*
 * Computes the panel's geometry on one screen from the content's size and the session's bounds.
 * make() limits the widths, rounds the sizes to device pixels and hangs two frames from the top
 * edge: the visible body, and the envelope, which is built from the session's maxima and so does
 * not follow the current content. A housing adds its height to both and raises the minimum width.
 */
#include "FerrovelApp/Notch/NotchLayout.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

namespace {

constexpr double floatingFloorWidth = 220;
constexpr double floatingShadowPad = 28;

// The wanted width between the floor and the screen's maximum; not a number takes the floor.
double bodyWidth(double wanted, double floor, double maximum) {
    // Comparisons with NaN are false, so without this test std::max and std::min would turn a NaN
    // width into the maximum instead of the floor.
    if (std::isnan(wanted))
        return std::min(maximum, floor);
    // The maximum is applied last, so it wins when the floor exceeds it.
    return std::min(maximum, std::max(wanted, floor));
}

// A body of that size hanging from the screen's top edge, centred on it; the origin rounded from the
// rounded size.
Rect hangingFrame(const NotchScreenSnapshot& screen, double width, double height) {
    const double midX = screen.frame.minX() + screen.frame.width / 2;
    const double x = notchPixelRounded(midX - width / 2, screen.scale);
    const double y = notchPixelRounded(screen.frame.maxY() - height, screen.scale);
    return Rect{x, y, width, height};
}

}  // namespace

// A visible width of 1440 gives 1008 (70 %), 600 gives 576 (the margin wins over 720), and 200
// gives 220.
double notchMaximumBodyWidth(double visibleWidth) {
    return std::max(220.0, std::min(visibleWidth - 24, std::max(720.0, 0.7 * visibleWidth)));
}

double notchPixelRounded(double value, double scale) {
    // At scale 2, 10.3 becomes 20.6 pixels, rounds to 21 and returns as 10.5. A scale that is
    // below 1 or not finite counts as 1, which also rules out dividing by zero.
    const double pixels = std::isfinite(scale) && scale >= 1 ? scale : 1;
    return std::round(value * pixels) / pixels;
}

NotchLayout NotchLayout::make(const NotchScreenSnapshot& screen, double intrinsicWidth, double contentHeight,
                              const NotchSessionBounds& session) {
    const double scale = screen.scale;
    const double maxWidth = notchMaximumBodyWidth(screen.visibleFrame.width);
    const auto hardware = screen.hardwareNotch();
    const double neck = hardware ? hardware->neckWidth : 0;
    const double housing = hardware ? hardware->hardwareHeight : 0;
    const double floor = hardware ? neck + 96 : floatingFloorWidth;
    const double shadowPad = hardware ? 0 : floatingShadowPad;

    const double width = notchPixelRounded(bodyWidth(intrinsicWidth, floor, maxWidth), scale);
    // The 32 is the 16-point inset above the content plus the one below it in contentInsets;
    // change them together.
    const double height = notchPixelRounded(contentHeight + housing + 32, scale);
    const double envelopeWidth =
        notchPixelRounded(bodyWidth(session.maximumIntrinsicWidth, floor, maxWidth), scale);
    const double envelopeHeight =
        notchPixelRounded(session.maximumContentHeight + housing + 32 + shadowPad, scale);

    NotchLayout layout;
    layout.panelFrame = hangingFrame(screen, width, height);
    layout.bodyFrame = Rect{0, 0, width, height};
    layout.envelopeFrame = hangingFrame(screen, envelopeWidth, envelopeHeight);
    layout.shadowPad = shadowPad;
    layout.contentInsets = NotchInsets{housing + 16, 29, 16, 29};
    if (hardware) {
        layout.formFactor = NotchFormFactor::physical(neck, housing);
        layout.notchStartSize = NotchSize{neck, housing};
        layout.deviceNotchRect = Rect{(width - neck) / 2, 0, neck, housing};
    } else {
        layout.formFactor = NotchFormFactor::floating();
        layout.notchStartSize = NotchSize{std::min(width, 120.0), 18};
    }
    return layout;
}

NotchAnimationKey NotchAnimationKey::of(const NotchDropViewState& state, const NotchLayout& layout,
                                        bool revealed) {
    return {state.phase, revealed, static_cast<int64_t>(state.children.size()), layout.panelFrame.width,
            layout.panelFrame.height};
}

}  // namespace ferrovel
