import QtQuick
import Ferrovel.Design

// One stylised screen of the welcome picture: a small window with a title bar, faint text lines,
// its name in the corner and a soft shadow below.
Item {
    id: plate

    // A localisation key, which is also the English text.
    property string tag

    // How far the shadow may reach beyond the plate.
    readonly property real shadowReach: 34
    readonly property var textLines: SeamShapes.plateTextLines(height)

    implicitWidth: 132
    implicitHeight: 122

    Canvas {
        id: body
        objectName: "seamPlateBody"
        x: -plate.shadowReach
        y: -plate.shadowReach
        width: plate.width + 2 * plate.shadowReach
        height: plate.height + 2 * plate.shadowReach
        renderStrategy: Canvas.Immediate

        readonly property color card: Brand.card
        readonly property color line: Brand.line
        readonly property color line2: Brand.line2
        readonly property color ink: Brand.ink

        function roundedRect(ctx, x, y, w, h, r) {
            ctx.beginPath();
            ctx.roundedRect(x, y, w, h, r, r);
            ctx.closePath();
        }

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const w = plate.width;
            const h = plate.height;
            if (w <= 0 || h <= 0)
                return;
            ctx.translate(plate.shadowReach, plate.shadowReach);

            // The shadow, cast by a card-filled shape under the plate.
            ctx.save();
            ctx.shadowColor = Brand.alpha(ink, 0.16);
            ctx.shadowBlur = 13;
            ctx.shadowOffsetX = 0;
            ctx.shadowOffsetY = 8;
            ctx.fillStyle = card;
            roundedRect(ctx, 0, 0, w, h, 12);
            ctx.fill();
            ctx.restore();

            // The plate: card at 96 % at the top to card at the bottom.
            const fill = ctx.createLinearGradient(0, 0, 0, h);
            fill.addColorStop(0, Brand.alpha(card, 0.96));
            fill.addColorStop(1, card);
            ctx.fillStyle = fill;
            roundedRect(ctx, 0, 0, w, h, 12);
            ctx.fill();

            // The faint text lines, clipped to the plate's shape.
            ctx.save();
            roundedRect(ctx, 0, 0, w, h, 12);
            ctx.clip();
            ctx.fillStyle = Brand.alpha(ink, 0.05);
            for (const y of plate.textLines)
                ctx.fillRect(8, y, w - 16, 1);
            ctx.restore();

            // The title bar: three dots at the leading end and a rule along its bottom edge.
            ctx.fillStyle = line;
            for (let i = 0; i < 3; ++i) {
                ctx.beginPath();
                ctx.ellipse(6 + i * 7, 4, 4, 4);
                ctx.fill();
            }
            ctx.fillStyle = line2;
            ctx.fillRect(0, 11, w, 1);

            // The border, inside the edge.
            ctx.lineWidth = 1;
            ctx.strokeStyle = line;
            roundedRect(ctx, 0.5, 0.5, w - 1, h - 1, 11.5);
            ctx.stroke();
        }
    }

    Text {
        objectName: "seamPlateTag"
        x: 8
        y: plate.height - 8 - height
        text: qsTr(plate.tag)
        textFormat: Text.PlainText
        font: Type.font(9, Font.DemiBold)
        color: Brand.ink3
    }

    onWidthChanged: body.requestPaint()
    onHeightChanged: body.requestPaint()
    Connections {
        target: Brand
        function onColorsChanged() { body.requestPaint(); }
    }
}
