/*
 * Turns elapsed time into the radius, opacity and stroke of each ripple ring. ring() looks a ring
 * up in the fixed table, lets frame() work out its state at that moment, and packs both into a map
 * for the view. No animation state is kept between calls, so the caller supplies the time and may
 * ask for moments in any order.
 */
#include "FerrovelApp/ArrivalCue/RippleRings.h"

#include <QEasingCurve>
#include <QPointF>

#include <algorithm>

namespace ferrovel {

namespace {

// Built once and reused by later frames. The segment ends at (1, 1), so full progress reaches the
// full end radius.
const QEasingCurve& growth() {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.2, 0.8), QPointF(0.3, 1.0), QPointF(1, 1));
        return c;
    }();
    return curve;
}

// Key frames 0, p, p, 0 at 0, 0.1, 0.45 and 1, straight lines between them.
double opacityAt(double u, double peak) {
    if (u < 0.1)
        return peak * u / 0.1;
    if (u <= 0.45)
        return peak;
    // 0.55 is the length of the fall, 1 − 0.45. With a peak of 0.8, u = 0.725 gives 0.8 × 0.275 /
    // 0.55 = 0.4.
    return peak * (1 - u) / 0.55;
}

}  // namespace

// Values follow the field order of RippleRing. The still radii are half the circles' widths: 73 /
// 2 = 36.5 and 81 / 2 = 40.5.
const std::array<RippleRing, 3>& RippleRings::rings() {
    // The still rings are the circles in (39.5, 39.5, 73, 73) and (35.5, 35.5, 81, 81); the fine ring
    // then stays hidden.
    static const std::array<RippleRing, 3> all = {{
        {"maskRing", 8, 0, 0.8, 0, true, 36.5, 0.8},
        {"outerRing", 2, 4, 0.95, 0, false, 40.5, 0.95},
        {"fineRing", 1.5, 4, 0.45, 0.1, false, startRadius, 0},
    }};
    return all;
}

RingFrame RippleRings::frame(const RippleRing& ring, double seconds, bool reduceMotion) {
    if (reduceMotion)
        return {ring.stillRadius, ring.stillOpacity};
    const double local = seconds - ring.delaySeconds;
    // A delayed ring waits invisibly at its first size: the fine ring at 0.05 s has radius 11 + 4
    // = 15 and opacity 0.
    if (local < 0)
        return {startRadius + ring.extraRadius, 0};
    if (local >= growSeconds)
        return {startRadius, 0};  // the animation is over: the ring's own invisible circle
    const double u = std::clamp(local / growSeconds, 0.0, 1.0);
    const double radius =
        startRadius + ring.extraRadius + (endRadius - startRadius) * growth().valueForProgress(u);
    // Only the radius is eased; opacity follows plain time. The fine ring at 0.375 s has local =
    // 0.275 and u = 0.5, so its opacity is 0.45 × 0.5 / 0.55, about 0.41.
    return {radius, opacityAt(u, ring.peakOpacity)};
}

QColor RippleRings::strokeColor(const RippleRing& ring) {
    return ring.mask ? QColor::fromRgbF(1, 1, 1, 0.35f) : QColor(Qt::white);
}

QVariantMap RippleRings::ring(int index, double seconds, bool reduceMotion) const {
    // Checked before the cast below, which would turn −1 into a huge index.
    if (index < 0 || index >= count())
        return {};
    const RippleRing& r = rings()[static_cast<size_t>(index)];
    const RingFrame f = frame(r, seconds, reduceMotion);
    return {{"name", QString::fromLatin1(r.name)},
            {"lineWidth", r.lineWidth},
            {"mask", r.mask},
            {"color", strokeColor(r)},
            {"radius", f.radius},
            {"opacity", f.opacity}};
}

}  // namespace ferrovel
