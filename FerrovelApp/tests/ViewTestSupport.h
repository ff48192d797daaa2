#pragma once
#include <QColor>
#include <QFont>

#include "FerrovelApp/Design/BrandPalette.h"

namespace ferrovel::viewtest {

// A palette entry under the light appearance, at `alpha` of its own opacity.
inline QColor lightEntry(BrandEntry e, double alpha = 1.0) {
    const BrandColor c = BrandPalette::resolve(e, false);
    QColor color(c.red, c.green, c.blue);
    color.setAlphaF(static_cast<float>(alpha * c.alpha));
    return color;
}

// The points of a font as the views ask for it, at the harness's 96 dpi.
inline double fontPoints(const QFont& font) {
    return font.pointSizeF() * 96.0 / 72.0;
}

}  // namespace ferrovel::viewtest
