#pragma once
#include <QColor>
#include <QFont>
#include <QList>
#include <QQuickItem>

#include <algorithm>
#include <cmath>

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

// How far apart two opaque colours read, as the contrast ratio of their relative luminances: 1 for
// the same colour, 21 for black on white. Body text wants at least 4.5.
inline double contrastRatio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every item under `root` in the scene, depth first, `root` itself left out. Unlike findChildren, it
// reaches a Repeater's delegates, which have no object parent in the tree.
inline QList<QQuickItem*> descendants(QQuickItem* root) {
    QList<QQuickItem*> all;
    for (QQuickItem* child : root->childItems()) {
        all.append(child);
        all.append(descendants(child));
    }
    return all;
}

// The first item under `root` of that object name, or null.
inline QQuickItem* descendant(QQuickItem* root, const QString& name) {
    for (QQuickItem* item : descendants(root))
        if (item->objectName() == name)
            return item;
    return nullptr;
}

}  // namespace ferrovel::viewtest
