import QtQuick
import Ferrovel.Design

// One of our own symbol glyphs, drawn on a 24-unit grid scaled to `pointSize`. An unknown name draws
// nothing.
Item {
    id: symbol

    property string name
    property real pointSize: 13
    property color color: Brand.ink

    readonly property var paths: Symbols.paths(name)

    implicitWidth: pointSize
    implicitHeight: pointSize

    Canvas {
        id: canvas
        anchors.fill: parent
        renderStrategy: Canvas.Immediate

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            if (symbol.paths.length === 0 || width <= 0 || height <= 0)
                return;
            ctx.scale(width / 24, height / 24);
            ctx.lineCap = "round";
            ctx.lineJoin = "round";
            for (const path of symbol.paths) {
                ctx.globalCompositeOperation = path.cutout ? "destination-out" : "source-over";
                ctx.beginPath();
                ctx.path = path.data;
                if (path.filled) {
                    ctx.fillStyle = symbol.color;
                    ctx.fill();
                } else {
                    ctx.strokeStyle = symbol.color;
                    ctx.lineWidth = path.lineWidth;
                    ctx.stroke();
                }
            }
        }
    }

    onPathsChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()
}
