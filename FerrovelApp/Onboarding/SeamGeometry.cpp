#include "FerrovelApp/Onboarding/SeamGeometry.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

std::vector<double> SeamGeometry::plateTextLines(double height) {
    std::vector<double> lines;
    if (!std::isfinite(height))
        return lines;
    for (int k = 0;; ++k) {
        const double y = 22 + 10.0 * k;
        if (y >= height - 8)
            break;
        lines.push_back(y);
    }
    return lines;
}

std::array<SeamGeometry::Point, 4> SeamGeometry::cursorPolygon(double width, double height) {
    const double s = std::max(0.0, std::min(width, height)) / 24;
    return {Point{5 * s, 3 * s}, Point{19 * s, 11 * s}, Point{13 * s, 12.6 * s}, Point{10 * s, 19 * s}};
}

std::vector<double> SeamGeometry::flowDashes(double width, double phase) {
    std::vector<double> dashes;
    if (!std::isfinite(width) || !std::isfinite(phase))
        return dashes;
    // Counted from the first dash, so the positions carry no summed rounding.
    for (int k = 0;; ++k) {
        const double x = -phase + flowPeriod * k;
        if (x >= width)
            break;
        dashes.push_back(x);
    }
    return dashes;
}

SeamGeometry::HeroPose SeamGeometry::heroPose(bool moving) {
    return moving ? HeroPose{{52, 4}, 1.0} : HeroPose{{-58, -6}, 0.85};
}

QVariantList SeamShapes::plateTextLines(double height) const {
    QVariantList result;
    for (double y : SeamGeometry::plateTextLines(height))
        result.append(y);
    return result;
}

QVariantList SeamShapes::cursorPolygon(double width, double height) const {
    QVariantList result;
    for (const SeamGeometry::Point& p : SeamGeometry::cursorPolygon(width, height))
        result.append(QVariantMap{{QStringLiteral("x"), p.x}, {QStringLiteral("y"), p.y}});
    return result;
}

QVariantList SeamShapes::flowDashes(double width, double phase) const {
    QVariantList result;
    for (double x : SeamGeometry::flowDashes(width, phase))
        result.append(x);
    return result;
}

QVariantMap SeamShapes::heroPose(bool moving) const {
    const SeamGeometry::HeroPose pose = SeamGeometry::heroPose(moving);
    return {{QStringLiteral("x"), pose.cursorOffset.x},
            {QStringLiteral("y"), pose.cursorOffset.y},
            {QStringLiteral("beamOpacity"), pose.beamOpacity}};
}

}  // namespace ferrovel
