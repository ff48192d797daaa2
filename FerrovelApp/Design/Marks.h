#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantMap>

namespace ferrovel {

// The mark geometry as the mark views read it.
class Marks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // CMarkGeometry: {d, ring {x, y, width, height}, stroke, inset, gapEndDegrees, triangle [{x, y} x 3]}.
    Q_INVOKABLE QVariantMap glyph(double width, double height) const;
    // FerrovelMarkGeometry: {size, tileRadius, glyphFrame, tileGradientCentre, tileGradientRadius}.
    Q_INVOKABLE QVariantMap mark(double size) const;
};

}  // namespace ferrovel
