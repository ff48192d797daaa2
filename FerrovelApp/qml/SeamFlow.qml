import QtQuick
import Ferrovel.Design

// The dashed line across the seam; while `animate`, the dashes slide one period to the left every
// 1.1 seconds, over and over, fading in and out at both ends.
Item {
    id: flow

    property bool animate: false
    property real phase: 0

    readonly property bool shown: visible && Window.window !== null
    readonly property alias flowAnimation: slide

    implicitWidth: 200
    implicitHeight: 2

    Canvas {
        id: dashes
        objectName: "seamFlowCanvas"
        anchors.fill: parent
        renderStrategy: Canvas.Immediate

        readonly property color brand: Brand.brand

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            if (width <= 0 || height <= 0)
                return;
            ctx.globalCompositeOperation = "source-over";
            ctx.fillStyle = Brand.alpha(brand, 0.55);
            for (const x of SeamShapes.flowDashes(width, flow.phase))
                ctx.fillRect(x, 0, 7, height);
            // Fade both ends: keep what is drawn where the mask is opaque (only its alpha counts).
            const clear = Brand.alpha(brand, 0);
            const opaque = Brand.alpha(brand, 1);
            const mask = ctx.createLinearGradient(0, 0, width, 0);
            mask.addColorStop(0, clear);
            mask.addColorStop(0.25, opaque);
            mask.addColorStop(0.75, opaque);
            mask.addColorStop(1, clear);
            ctx.globalCompositeOperation = "destination-in";
            ctx.fillStyle = mask;
            ctx.fillRect(0, 0, width, height);
        }
    }

    NumberAnimation {
        id: slide
        objectName: "seamFlowAnimation"
        target: flow
        property: "phase"
        from: 0
        to: 15
        duration: 1100
        easing.type: Easing.Linear
        loops: Animation.Infinite
        running: flow.animate && flow.shown
        onRunningChanged: if (!running) flow.phase = 0
    }

    onPhaseChanged: dashes.requestPaint()
    onWidthChanged: dashes.requestPaint()
    Connections {
        target: Brand
        function onColorsChanged() { dashes.requestPaint(); }
    }
}
