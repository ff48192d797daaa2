import QtQuick
import Ferrovel.Design

// The soft drop shadow around a floating card (the menu-bar panel's): black at `opacity`, blurred by
// `radius` and moved by `offsetY`, drawn only outside the card so that a see-through card does not
// darken. Fill the card's host with it and give it the card's rectangle.
Canvas {
    id: shadow

    property rect cardRect
    property real cornerRadius: 14
    property real shadowOpacity: 0.35
    property real radius: 24
    property real offsetY: 10

    renderStrategy: Canvas.Immediate
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const r = cardRect;
        if (r.width <= 0 || r.height <= 0)
            return;
        ctx.save();
        ctx.shadowColor = Qt.rgba(0, 0, 0, shadowOpacity);
        ctx.shadowBlur = radius;
        ctx.shadowOffsetX = 0;
        ctx.shadowOffsetY = offsetY;
        ctx.fillStyle = "black";
        ctx.beginPath();
        ctx.roundedRect(r.x, r.y, r.width, r.height, cornerRadius, cornerRadius);
        ctx.fill();
        ctx.restore();
        ctx.globalCompositeOperation = "destination-out";
        ctx.beginPath();
        ctx.roundedRect(r.x, r.y, r.width, r.height, cornerRadius, cornerRadius);
        ctx.fill();
    }
    onCardRectChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
}
