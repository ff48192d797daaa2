/*
 * Builds the panel's outline, first fitting the radii to the size so that the curves do not
 * overlap.
 */
#include "FerrovelApp/Notch/NotchShape.h"

#include <algorithm>

namespace ferrovel {

NotchShape::Radii NotchShape::clampedRadii(QSizeF size) const {
    const double w = size.width();
    const double h = size.height();
    // The bottom radius takes its share first: at width 40 and height 40, radii 13 and 22 become 0
    // and 20.
    const double rb = std::min(h, std::min(w / 2, bottomRadius));
    const double rt = std::max(0.0, std::min(w / 2 - rb, topRadius));
    return {rt, rb};
}

QPainterPath NotchShape::path(QSizeF size) const {
    const double w = size.width();
    const double h = size.height();
    const auto [rt, rb] = clampedRadii(size);
    QPainterPath path;
    path.moveTo(0, 0);
    // The flare bends inward, so the straight sides stand rt inside the rectangle.
    path.quadTo(rt, 0, rt, rt);
    path.lineTo(rt, h - rb);
    path.quadTo(rt, h, rt + rb, h);
    path.lineTo(w - rt - rb, h);
    path.quadTo(w - rt, h, w - rt, h - rb);
    path.lineTo(w - rt, rt);
    path.quadTo(w - rt, 0, w, 0);
    path.closeSubpath();
    return path;
}

}  // namespace ferrovel
