#include "FerrovelApp/Shell/StatusIcons.h"

#include <algorithm>
#include <numbers>

#include <QPainter>
#include <QPainterPath>

namespace ferrovel {

LockBadgeGeometry LockBadgeGeometry::forSize(double width, double height) {
    const double sx = width / 256;
    const double sy = height / 256;
    const double s = std::min(sx, sy);
    const double r = 50 * s;
    const double u = 66 * s;
    const double cx = 204 * sx;
    const double cy = 202 * sy;
    LockBadgeGeometry geometry;
    geometry.cutout = QRectF(cx - r, cy - r, 2 * r, 2 * r);
    geometry.body = QRectF(cx - 0.4 * u, 204 * sy + 0.5 * u - 0.56 * u, 0.8 * u, 0.56 * u);
    geometry.bodyCornerRadius = 0.09 * u;
    geometry.shackleCenter = QPointF(cx, geometry.body.y() - 0.2 * u);
    geometry.shackleRadius = 0.232 * u;
    geometry.lineWidth = 0.14 * u;
    return geometry;
}

namespace StatusIcons {

namespace {

QImage blank() {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QPen outline(const QColor& colour) {
    QPen pen(colour, 1.6);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

// A screen on its stand, its top left corner at (x, y).
void drawScreen(QPainter& painter, double x, double y, double width, double height) {
    painter.drawRoundedRect(QRectF(x, y, width, height), 1.5, 1.5);
    const double middle = x + width / 2;
    painter.drawLine(QPointF(middle, y + height), QPointF(middle, y + height + 2.5));
    painter.drawLine(QPointF(middle - 3, y + height + 2.5), QPointF(middle + 3, y + height + 2.5));
}

}  // namespace

QImage baseImage(const std::string& name, const QColor& colour) {
    const bool disconnected = name == StatusIconName::disconnected;
    const bool connected = name == StatusIconName::connected;
    const bool active = name == StatusIconName::active;
    if (!disconnected && !connected && !active)
        return {};
    QImage image = blank();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(outline(colour));
    painter.setBrush(Qt::NoBrush);
    if (disconnected) {
        // One screen, alone, with a gap where the link would be.
        drawScreen(painter, 4.5, 4.5, 15, 10.5);
        painter.drawLine(QPointF(9, 9.75), QPointF(15, 9.75));
    } else {
        // Two screens side by side, joined.
        drawScreen(painter, 1.5, 6, 9.5, 7.5);
        drawScreen(painter, 13, 6, 9.5, 7.5);
        if (active) {
            // Input passing from one to the other: a filled arrow across the gap and into the screen.
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            QPainterPath arrow;
            arrow.moveTo(5, 8.6);
            arrow.lineTo(14, 8.6);
            arrow.lineTo(14, 6.8);
            arrow.lineTo(18.5, 9.75);
            arrow.lineTo(14, 12.7);
            arrow.lineTo(14, 10.9);
            arrow.lineTo(5, 10.9);
            arrow.closeSubpath();
            painter.drawPath(arrow);
        } else {
            painter.drawLine(QPointF(11, 9.75), QPointF(13, 9.75));
        }
    }
    return image;
}

void drawLockBadge(QImage& image, const QColor& colour, const LockBadgeGeometry& geometry) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(geometry.cutout);
    painter.restore();

    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(geometry.body, geometry.bodyCornerRadius, geometry.bodyCornerRadius);
    // The shackle: up from the body's top edge, over the top, and back down; y grows downward, so the
    // arc from the left point to the right one through the top bulges away from the body.
    const double left = geometry.shackleCenter.x() - geometry.shackleRadius;
    const double right = geometry.shackleCenter.x() + geometry.shackleRadius;
    const double top = geometry.body.top();
    QPainterPath shackle;
    shackle.moveTo(left, top);
    shackle.lineTo(left, geometry.shackleCenter.y());
    const QRectF circle(left, geometry.shackleCenter.y() - geometry.shackleRadius, 2 * geometry.shackleRadius,
                        2 * geometry.shackleRadius);
    // Qt's angles grow counter-clockwise on screen: from 180 degrees (left) through 90 (top) to 0.
    shackle.arcTo(circle, 180, -180);
    shackle.lineTo(right, top);
    QPen pen(colour, geometry.lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shackle);
    painter.restore();
}

QImage statusImage(const std::string& name, bool pointerLocked, const QColor& colour,
                   LockedStatusIconCache& cache) {
    QImage base = baseImage(name, colour);
    if (base.isNull()) {
        // No artwork of that name: a filled circle stands in, so the item always has an image.
        QImage circle = blank();
        QPainter painter(&circle);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(0, 0, side, side));
        return circle;
    }
    if (pointerLocked)
        return cache.image(name, colour);
    return base;
}

}  // namespace StatusIcons

const QImage& LockedStatusIconCache::image(const std::string& name, const QColor& colour) {
    const auto key = std::make_pair(name, colour.rgba());
    if (const auto found = images_.find(key); found != images_.end())
        return found->second;
    QImage image = StatusIcons::baseImage(name, colour);
    StatusIcons::drawLockBadge(image, colour,
                               LockBadgeGeometry::forSize(StatusIcons::side, StatusIcons::side));
    return images_.emplace(key, std::move(image)).first->second;
}

}  // namespace ferrovel
