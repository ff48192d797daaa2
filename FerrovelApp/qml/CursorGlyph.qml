import QtQuick
import Ferrovel.Design

// The pointer arrow of the welcome picture, scaled to its frame, cream with an ink outline and a
// warm shadow.
Item {
    id: cursor

    readonly property real shadowReach: 10
    readonly property var polygon: SeamShapes.cursorPolygon(width, height)

    implicitWidth: 22
    implicitHeight: 22

    Canvas {
        id: arrow
        objectName: "cursorGlyphCanvas"
        x: -cursor.shadowReach
        y: -cursor.shadowReach
        width: cursor.width + 2 * cursor.shadowReach
        height: cursor.height + 2 * cursor.shadowReach
        renderStrategy: Canvas.Immediate

        readonly property color cream: Brand.cream
        readonly property color ink: Brand.ink

        function trace(ctx) {
            const p = cursor.polygon;
            ctx.beginPath();
            ctx.moveTo(p[0].x, p[0].y);
            for (let i = 1; i < p.length; ++i)
                ctx.lineTo(p[i].x, p[i].y);
            ctx.closePath();
        }

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            if (cursor.polygon.length !== 4)
                return;
            ctx.translate(cursor.shadowReach, cursor.shadowReach);
            ctx.save();
            ctx.shadowColor = SeamShapes.cursorShadow;
            ctx.shadowBlur = 4;
            ctx.shadowOffsetX = 0;
            ctx.shadowOffsetY = 2;
            ctx.fillStyle = cream;
            trace(ctx);
            ctx.fill();
            ctx.restore();
            ctx.lineWidth = 1.1;
            ctx.lineJoin = "round";
            ctx.strokeStyle = ink;
            trace(ctx);
            ctx.stroke();
        }
    }

    onPolygonChanged: arrow.requestPaint()
    Connections {
        target: Brand
        function onColorsChanged() { arrow.requestPaint(); }
    }
}
