/*
 * Converts between Qt's top-left, y-down coordinates and the notch's bottom-left, y-up space, and
 * derives the housing from a screen's measurements. Both directions flip y about the primary
 * screen's bottom edge, so they must be given the same primary geometry to agree.
 */
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace ferrovel {

namespace {

// A Qt rectangle in the notch's space: x from the primary's left edge, y up from its bottom edge.
Rect fromQtRect(const QRect& rect, const QRect& primary) {
    // Adds y and height because QRect::bottom() is one less than that sum. With a primary of
    // height 1080 at the origin, a screen at y 0 of height 1024 gets y 56 and its top at 1080.
    const double primaryBottom = static_cast<double>(primary.y()) + primary.height();
    const double bottom = static_cast<double>(rect.y()) + rect.height();
    return Rect{static_cast<double>(rect.x()) - primary.x(), primaryBottom - bottom,
                static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

}  // namespace

std::optional<NotchHardware> NotchScreenSnapshot::hardwareNotch() const {
    // Written as a negation so that a NaN safe area also means no housing.
    if (!(safeAreaTop > 0) || !auxiliaryTopLeftWidth || !auxiliaryTopRightWidth)
        return std::nullopt;
    const double neck = frame.width - *auxiliaryTopLeftWidth - *auxiliaryTopRightWidth;
    if (!(neck > 0))
        return std::nullopt;
    return NotchHardware{neck, safeAreaTop};
}

NotchScreenSnapshot NotchScreenSnapshot::fromQt(const QRect& geometry, const QRect& availableGeometry,
                                                double devicePixelRatio, const QRect& primaryGeometry) {
    NotchScreenSnapshot snapshot;
    snapshot.frame = fromQtRect(geometry, primaryGeometry);
    snapshot.visibleFrame = fromQtRect(availableGeometry, primaryGeometry);
    snapshot.scale = std::isfinite(devicePixelRatio) ? std::max(devicePixelRatio, 1.0) : 1.0;
    return snapshot;
}

NotchScreenSnapshot NotchScreenSnapshot::of(const QScreen& screen) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    // Without a primary screen, the screen serves as its own reference and its frame starts at 0,
    // 0.
    const QRect primaryGeometry = primary ? primary->geometry() : screen.geometry();
    return fromQt(screen.geometry(), screen.availableGeometry(), screen.devicePixelRatio(), primaryGeometry);
}

QRect notchQtWindowGeometry(const Rect& frame, const QRect& primaryGeometry) {
    const double left = frame.minX();
    const double right = frame.maxX();
    const double bottom = frame.minY();
    const double top = frame.maxY();
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(bottom) || !std::isfinite(top))
        return QRect();
    // Whole points within Qt's coordinate range; a frame beyond it is clamped, never wrapped.
    const auto whole = [](double value) {
        // Clamping comes before the cast, since converting an out-of-range double to int is
        // undefined. Two edges differ by at most 2.0e9, so the subtractions below still fit an
        // int.
        return static_cast<int>(std::clamp(std::round(value), -1.0e9, 1.0e9));
    };
    const double primaryBottom = static_cast<double>(primaryGeometry.y()) + primaryGeometry.height();
    // Edges are rounded, not sizes, so frames sharing an edge still meet: 10.4 to 20.6 becomes 10
    // to 21, a width of 11.
    const int x0 = whole(left + primaryGeometry.x());
    const int x1 = whole(right + primaryGeometry.x());
    const int y0 = whole(primaryBottom - top);
    const int y1 = whole(primaryBottom - bottom);
    return QRect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
}

}  // namespace ferrovel
