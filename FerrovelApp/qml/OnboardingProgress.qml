import QtQuick
import Ferrovel.Design

// How far the onboarding has come: one capsule per step, the current one wide and in the accent
// gradient, those before it in the brand colour, those after it in the line colour. A move of
// `current` glides.
Row {
    id: progress

    // The zero-based index of the current step, and the number of steps.
    property int current: 0
    property int total: 4

    spacing: 6

    Repeater {
        model: Math.max(progress.total, 0)
        delegate: Canvas {
            id: capsule

            required property int index
            // "gradient", "brand" or "line".
            readonly property string fill: index === progress.current ? "gradient"
                                         : index < progress.current ? "brand" : "line"
            readonly property color start: Brand.g1
            readonly property color end: Brand.g2
            readonly property color solid: fill === "brand" ? Brand.brand : Brand.line

            objectName: "progressCapsule" + index
            width: index === progress.current ? 26 : 9
            height: 5
            renderStrategy: Canvas.Immediate
            Behavior on width {
                NumberAnimation { duration: 300; easing.type: Easing.InOutQuad }
            }

            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                if (width <= 0 || height <= 0)
                    return;
                if (fill === "gradient") {
                    const gradient = ctx.createLinearGradient(0, 0, width, height);
                    gradient.addColorStop(0, start);
                    gradient.addColorStop(1, end);
                    ctx.fillStyle = gradient;
                } else {
                    ctx.fillStyle = solid;
                }
                ctx.beginPath();
                ctx.roundedRect(0, 0, width, height, height / 2, height / 2);
                ctx.fill();
            }
            onFillChanged: requestPaint()
            onStartChanged: requestPaint()
            onEndChanged: requestPaint()
            onSolidChanged: requestPaint()
            onWidthChanged: requestPaint()
        }
    }
}
