#pragma once
#include <QColor>
#include <QFont>
#include <QList>
#include <QQuickItem>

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
