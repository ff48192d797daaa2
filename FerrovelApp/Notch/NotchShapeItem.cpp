/*
 * Draws the notch outline at the item's current size, building the path anew on each paint and
 * using it for both fill and stroke.
 */
#include "FerrovelApp/Notch/NotchShapeItem.h"

#include <QPainter>
#include <QPen>

#include "FerrovelApp/Notch/NotchShape.h"

namespace ferrovel {

NotchShapeItem::NotchShapeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The properties are plain members, so this connection is what schedules a repaint when one
    // changes.
    connect(this, &NotchShapeItem::shapeChanged, this, [this] { update(); });
}

void NotchShapeItem::paint(QPainter* painter) {
    const QPainterPath path = NotchShape{topRadius_, bottomRadius_}.path(QSizeF(width(), height()));
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->fillPath(path, fillColor_);
    if (strokeWidth_ > 0 && strokeColor_.alpha() > 0) {
        QPen pen(strokeColor_, strokeWidth_, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter->strokePath(path, pen);
    }
}

}  // namespace ferrovel
