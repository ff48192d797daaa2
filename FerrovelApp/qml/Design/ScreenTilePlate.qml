import QtQuick
import Ferrovel.Design

// A screen's plate, as the arrangement canvas draws each screen: the rounded plate with its inside
// border (dashed while it is dragged) and its soft shadow, drawn on a canvas a little larger than the
// plate so the shadow has room.
Item {
    id: plate

    // Carried by a drag: a dashed accent border.
    property bool moved: false
    // This Mac's screen: an accent border.
    property bool local: false
    property bool shadowed: true

    readonly property real reach: 6
    readonly property color fill: Brand.screenPlate
    readonly property color edge: moved || local ? Appearance.accent : Brand.screenPlateBorder

    Canvas {
        id: canvas
        x: -plate.reach
        y: -plate.reach
        width: plate.width + 2 * plate.reach
        height: plate.height + 2 * plate.reach
        renderStrategy: Canvas.Immediate

        function roundedRect(ctx, x, y, w, h, r) {
            ctx.beginPath();
            ctx.roundedRect(x, y, w, h, r, r);
        }

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const w = plate.width, h = plate.height;
            if (w <= 0 || h <= 0)
                return;
            ctx.translate(plate.reach, plate.reach);
            ctx.save();
            if (plate.shadowed) {
                ctx.shadowColor = Qt.rgba(0, 0, 0, 0.12);
                ctx.shadowBlur = 4;
                ctx.shadowOffsetX = 0;
                ctx.shadowOffsetY = 2;
            }
            ctx.fillStyle = plate.fill;
            roundedRect(ctx, 0, 0, w, h, 6);
            ctx.fill();
            ctx.restore();

            // The border lies inside the plate.
            const line = plate.moved ? 2 : 1;
            ctx.lineWidth = line;
            ctx.strokeStyle = plate.edge;
            ctx.setLineDash(plate.moved ? [6 / line, 4 / line] : []);
            roundedRect(ctx, line / 2, line / 2, w - line, h - line, Math.max(0, 6 - line / 2));
            ctx.stroke();
        }
    }

    onWidthChanged: canvas.requestPaint()
    onHeightChanged: canvas.requestPaint()
    onMovedChanged: canvas.requestPaint()
    onLocalChanged: canvas.requestPaint()
    onEdgeChanged: canvas.requestPaint()
    onFillChanged: canvas.requestPaint()
}
