/*
 * Draws the mark's glyph: a gradient ring with a gap and a triangle over it. The colour setters go
 * through setColour, which schedules a repaint, and paint() then hands the item's size and colours
 * to the static draw(). That one reads no item state, so the application icon can call it with a
 * painter of its own.
 */
#include "FerrovelApp/Design/CMarkGlyph.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "FerrovelApp/Design/MarkGeometry.h"

namespace ferrovel {

CMarkGlyph::CMarkGlyph(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// An equal colour is dropped, which saves a repaint. The three properties share one signal, so a
// change to one makes bindings on the others read again too.
void CMarkGlyph::setColour(QColor& member, const QColor& colour) {
    if (member == colour)
        return;
    member = colour;
    update();
    Q_EMIT coloursChanged();
}

void CMarkGlyph::setGradientStart(const QColor& colour) {
    setColour(gradientStart_, colour);
}
void CMarkGlyph::setGradientEnd(const QColor& colour) {
    setColour(gradientEnd_, colour);
}
void CMarkGlyph::setTriangleFill(const QColor& colour) {
    setColour(triangleFill_, colour);
}

void CMarkGlyph::paint(QPainter* painter) {
    draw(*painter, size(), gradientStart_, gradientEnd_, triangleFill_);
}

void CMarkGlyph::draw(QPainter& drawing, QSizeF size, const QColor& gradientStart, const QColor& gradientEnd,
                      const QColor& triangleFill) {
    QPainter* painter = &drawing;
    const CMarkGeometry g(size.width(), size.height());
    if (g.d <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    // The ring, its gradient turned with it 36 degrees clockwise about its centre, open from its
    // rightmost point to the gap's end.
    const MarkRect& r = g.ring;
    painter->save();
    // The origin moves to the ring's centre before the turn, as rotate() turns about the origin.
    painter->translate(r.x + r.width / 2, r.y + r.height / 2);
    constexpr double turn = 36;
    painter->rotate(turn);
    QLinearGradient gradient(-r.width / 2, -r.height / 2, r.width / 2, r.height / 2);
    gradient.setColorAt(0, gradientStart);
    gradient.setColorAt(1, gradientEnd);
    QPen pen(QBrush(gradient), g.stroke, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // Angles turn anticlockwise on screen in QPainter: the clockwise sweep is negative.
    const QRectF square(-r.width / 2, -r.height / 2, r.width, r.height);
    QPainterPath ring;
    // The painter is already turned, so the turn is taken off the start angle. With a gap end of
    // 60 degrees the arc starts at 60 - 36 = 24 clockwise, seen on screen at 60, and sweeps 300 to
    // end at 360, the rightmost point.
    ring.arcMoveTo(square, -(g.gapEndDegrees - turn));
    ring.arcTo(square, -(g.gapEndDegrees - turn), -(360 - g.gapEndDegrees));
    painter->drawPath(ring);
    // The triangle's corners are in the frame's own coordinates, so the shift and turn must be
    // undone first.
    painter->restore();
    // The triangle over it.
    QPainterPath triangle;
    triangle.moveTo(g.triangle[0].x, g.triangle[0].y);
    triangle.lineTo(g.triangle[1].x, g.triangle[1].y);
    triangle.lineTo(g.triangle[2].x, g.triangle[2].y);
    triangle.closeSubpath();
    painter->fillPath(triangle, triangleFill);
}

}  // namespace ferrovel
