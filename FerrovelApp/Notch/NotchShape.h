#pragma once
#include <QPainterPath>
#include <QSizeF>

namespace ferrovel {

// The outline of the notch drop panel: a body hanging from the top edge with rounded bottom corners,
// widened along the top edge by two outward flares. Every corner is a quadratic curve. The radii are
// never interpolated; only the size the path is built for changes while the panel animates.
struct NotchShape {
    double topRadius = 0;     // the two flares at the top edge
    double bottomRadius = 0;  // the two bottom corners

    bool operator==(const NotchShape&) const = default;

    // The radii the path of a W × H rectangle is drawn with: the bottom radius no more than half the
    // width or the height, the top radius no more than what half the width leaves, never below 0.
    struct Radii {
        double top = 0;
        double bottom = 0;
        bool operator==(const Radii&) const = default;
    };
    Radii clampedRadii(QSizeF size) const;

    // The outline for a rectangle of that size, from the local origin (top left, y down), closed along
    // the top edge.
    QPainterPath path(QSizeF size) const;
};

}  // namespace ferrovel
