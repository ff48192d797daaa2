import QtQuick
import Ferrovel.Design

// The ring-and-triangle glyph, drawn into whatever frame it is given.
Canvas {
    id: mark

    readonly property var geometry: Marks.glyph(width, height)
    readonly property color gradientStart: Brand.g1
    readonly property color gradientEnd: Brand.g2
    readonly property color triangleFill: Brand.cream

    renderStrategy: Canvas.Immediate

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const g = geometry;
        if (g.d <= 0)
            return;
        // The ring, with its gradient, turned 36 degrees clockwise about its centre.
        const r = g.ring;
        const cx = r.x + r.width / 2;
        const cy = r.y + r.height / 2;
        ctx.save();
        ctx.translate(cx, cy);
        ctx.rotate(Math.PI / 5);
        const gradient = ctx.createLinearGradient(-r.width / 2, -r.height / 2, r.width / 2, r.height / 2);
        gradient.addColorStop(0, gradientStart);
        gradient.addColorStop(1, gradientEnd);
        ctx.strokeStyle = gradient;
        ctx.lineWidth = g.stroke;
        ctx.lineCap = "round";
        ctx.lineJoin = "miter";
        ctx.miterLimit = 10;
        ctx.beginPath();
        ctx.arc(0, 0, r.width / 2, Math.PI / 5, 9 * Math.PI / 5, false);
        ctx.stroke();
        ctx.restore();
        // The triangle over it.
        const t = g.triangle;
        ctx.fillStyle = triangleFill;
        ctx.beginPath();
        ctx.moveTo(t[0].x, t[0].y);
        ctx.lineTo(t[1].x, t[1].y);
        ctx.lineTo(t[2].x, t[2].y);
        ctx.closePath();
        ctx.fill();
    }

    onGeometryChanged: requestPaint()
    onGradientStartChanged: requestPaint()
    onGradientEndChanged: requestPaint()
}
