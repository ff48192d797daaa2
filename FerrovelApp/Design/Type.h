#pragma once
#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QObject>
#include <QString>

namespace ferrovel {

// Fonts by size in points, where one point is one device-independent pixel.
class Type : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The system font at `points` (fractions kept: 11.5 stays 11.5), of `weight` (Font.Medium ...)
    // in `design` "default" or "monospaced".
    Q_INVOKABLE QFont font(double points, int weight = QFont::Normal,
                           const QString& design = QStringLiteral("default")) const;

    // A named text style ("headline", "footnote" ...); the body style for a name the table lacks.
    Q_INVOKABLE QFont style(const QString& name) const;

    // The font's point size that draws `points` device-independent pixels tall at `logicalDpi`.
    static double pointSizeFor(double points, double logicalDpi);
};

}  // namespace ferrovel
