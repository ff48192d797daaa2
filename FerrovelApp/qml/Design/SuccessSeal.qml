import QtQuick
import Ferrovel.Design

// The done step's seal: a green disc with a white check, lifted by a green glow below it.
Item {
    id: seal

    readonly property real size: 56
    readonly property color startColor: Brand.green
    readonly property color endColor: Qt.rgba(37 / 255, 146 / 255, 63 / 255, 1)

    implicitWidth: size
    implicitHeight: size

    // The glow: the disc's shape in the green at 0.6, blurred over 12 points and 6 points down. It
    // reaches past the seal's own box.
    Canvas {
        objectName: "successSealShadow"
        x: -24
        y: -24 + 6
        width: seal.size + 48
        height: seal.size + 48
        renderStrategy: Canvas.Immediate
        readonly property color glow: seal.startColor
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            ctx.shadowColor = Qt.rgba(glow.r, glow.g, glow.b, 0.6);
            ctx.shadowBlur = 12;
            // Drawn far outside and cast back, so only the glow lands here.
            ctx.shadowOffsetX = 1000;
            ctx.fillStyle = "black";
            ctx.beginPath();
            ctx.ellipse(24 - 1000, 24, seal.size, seal.size);
            ctx.fill();
        }
        onGlowChanged: requestPaint()
    }

    Canvas {
        objectName: "successSealDisc"
        anchors.fill: parent
        renderStrategy: Canvas.Immediate
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const gradient = ctx.createLinearGradient(0, 0, width, height);
            gradient.addColorStop(0, start);
            gradient.addColorStop(1, seal.endColor);
            ctx.fillStyle = gradient;
            ctx.beginPath();
            ctx.ellipse(0, 0, width, height);
            ctx.fill();
        }
        readonly property color start: seal.startColor
        onStartChanged: requestPaint()
    }

    Symbol {
        objectName: "successSealCheck"
        anchors.centerIn: parent
        name: "checkmark"
        pointSize: 26
        color: "white"
    }
}
