/*
 * Paints a rounded, gradient-filled rectangle for QML. Each property setter goes through change(),
 * which stores the value, schedules a repaint and emits the one signal that all the properties
 * share; paint() later reads the stored values.
 */
#include "FerrovelApp/Design/GradientTile.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace ferrovel {

GradientTile::GradientTile(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// Setting an equal value neither repaints nor signals, which also keeps bindings that feed back
// into a property from looping. The member is stored before the signal goes out, so handlers read
// the new value.
template <typename T>
void GradientTile::change(T& member, const T& value) {
    if (member == value)
        return;
    member = value;
    update();
    Q_EMIT lookChanged();
}

void GradientTile::setStartColor(const QColor& colour) {
    change(start_, colour);
}
void GradientTile::setEndColor(const QColor& colour) {
    change(end_, colour);
}
void GradientTile::setRadius(qreal radius) {
    change(radius_, radius);
}
void GradientTile::setRadial(bool radial) {
    change(radial_, radial);
}
void GradientTile::setCentre(const QPointF& centre) {
    change(centre_, centre);
}
void GradientTile::setSpread(qreal spread) {
    change(spread_, spread);
}

void GradientTile::paint(QPainter* painter) {
    if (width() <= 0 || height() <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    // The gradient types add no data to QGradient, so copying one into the base loses nothing.
    // Coordinates are the item's own: centre_ and spread_ are lengths in the item and not
    // fractions of it, while the linear gradient follows the item's size.
    QGradient gradient = radial_ ? QGradient(QRadialGradient(centre_, spread_))
                                 : QGradient(QLinearGradient(0, 0, width(), height()));
    gradient.setColorAt(0, start_);
    gradient.setColorAt(1, end_);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, width(), height()), radius_, radius_);
    painter->fillPath(tile, QBrush(gradient));
}

}  // namespace ferrovel
