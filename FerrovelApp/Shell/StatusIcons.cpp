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

// The keyboard's body, and its keys: two rows of caps and a space bar.
constexpr QRectF keyboardBody(2.5, 6, 19, 12);
void drawKeys(QPainter& painter, const QColor& colour) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (double y : {8.6, 11.4})
        for (double x : {5.0, 8.2, 11.4, 14.6, 17.8})
            painter.drawRect(QRectF(x - 0.9, y - 0.9, 1.8, 1.8));
    painter.drawRoundedRect(QRectF(7.5, 14, 9, 1.8), 0.6, 0.6);
    painter.restore();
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
    // A keyboard, the one set of input the item stands for.
    if (active) {
        // Input shared: the body filled, its keys cut out of it.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(keyboardBody.adjusted(-0.8, -0.8, 0.8, 0.8), 2.4, 2.4);
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        drawKeys(painter, Qt::black);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        painter.drawRoundedRect(keyboardBody, 2, 2);
        drawKeys(painter, colour);
    }
    if (connected || active) {
        // Linked to another Mac: the cord up from the keyboard's top edge.
        painter.setPen(outline(colour));
        painter.drawLine(QPointF(12, keyboardBody.top() - 0.8), QPointF(12, 3.2));
        painter.drawLine(QPointF(12, 3.2), QPointF(16, 3.2));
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

std::string themedName(const std::string& name, bool pointerLocked) {
    const char* state = name == StatusIconName::disconnected ? "disconnected"
                        : name == StatusIconName::connected  ? "connected"
                        : name == StatusIconName::active     ? "active"
                                                             : nullptr;
    if (!state)
        return {};
    return std::string("ferrovel-") + state + (pointerLocked ? "-locked" : "") + "-symbolic";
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
