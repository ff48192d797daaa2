#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace ferrovel {

// The ring-and-triangle glyph laid out by CMarkGeometry in the item's frame, painted as the scene is
// synchronised, so the frame that first shows it draws it (CMark.qml draws with it).
class CMarkGlyph : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor gradientStart READ gradientStart WRITE setGradientStart NOTIFY coloursChanged)
    Q_PROPERTY(QColor gradientEnd READ gradientEnd WRITE setGradientEnd NOTIFY coloursChanged)
    Q_PROPERTY(QColor triangleFill READ triangleFill WRITE setTriangleFill NOTIFY coloursChanged)

public:
    explicit CMarkGlyph(QQuickItem* parent = nullptr);

    QColor gradientStart() const { return gradientStart_; }
    void setGradientStart(const QColor& colour);
    QColor gradientEnd() const { return gradientEnd_; }
    void setGradientEnd(const QColor& colour);
    QColor triangleFill() const { return triangleFill_; }
    void setTriangleFill(const QColor& colour);

    void paint(QPainter* painter) override;
    // The glyph in the frame `size` at the painter's origin: the one drawing of it, which the
    // program's icon uses too.
    static void draw(QPainter& painter, QSizeF size, const QColor& gradientStart, const QColor& gradientEnd,
                     const QColor& triangleFill);

signals:
    void coloursChanged();

private:
    void setColour(QColor& member, const QColor& colour);

    QColor gradientStart_;
    QColor gradientEnd_;
    QColor triangleFill_;
};

}  // namespace ferrovel
