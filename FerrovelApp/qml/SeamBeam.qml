import QtQuick
import Ferrovel.Design

// The glowing seam between the two screens: a capsule from g1 to g2 with two soft glows.
Item {
    id: beam

    // How far the glows may reach beyond the capsule.
    readonly property real glowReach: 24

    implicitWidth: 4
    implicitHeight: 118

    Canvas {
        id: capsule
        objectName: "seamBeamCanvas"
        x: -beam.glowReach
        y: -beam.glowReach
        width: beam.width + 2 * beam.glowReach
        height: beam.height + 2 * beam.glowReach
        renderStrategy: Canvas.Immediate

        readonly property color g1: Brand.g1
        readonly property color g2: Brand.g2

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const w = beam.width;
            const h = beam.height;
            if (w <= 0 || h <= 0)
                return;
            ctx.translate(beam.glowReach, beam.glowReach);
            const r = Math.min(w, h) / 2;
            const fill = ctx.createLinearGradient(0, 0, w, h);
            fill.addColorStop(0, g1);
            fill.addColorStop(1, g2);
            const glows = [[Brand.alpha(g1, 0.55), 11], [Brand.alpha(g2, 0.30), 4]];
            for (const glow of glows) {
                ctx.save();
                ctx.shadowColor = glow[0];
                ctx.shadowBlur = glow[1];
                ctx.fillStyle = fill;
                ctx.beginPath();
                ctx.roundedRect(0, 0, w, h, r, r);
                ctx.fill();
                ctx.restore();
            }
        }
    }

    onWidthChanged: capsule.requestPaint()
    onHeightChanged: capsule.requestPaint()
    Connections {
        target: Brand
        function onColorsChanged() { capsule.requestPaint(); }
    }
}
