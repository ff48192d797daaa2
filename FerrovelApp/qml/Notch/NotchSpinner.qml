import QtQuick
import Ferrovel.Design

// An indeterminate progress indicator: an arc turning, still under reduced motion.
Item {
    id: spinner
    property real size: 16
    property bool running: true
    width: size; height: size
    Canvas {
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            ctx.strokeStyle = Brand.alpha(Brand.notchInk, 0.7);
            ctx.lineWidth = 2;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, width / 2 - 2, 0, Math.PI * 1.4);
            ctx.stroke();
        }
        RotationAnimation on rotation { running: spinner.running && spinner.visible; from: 0; to: 360; duration: 900; loops: Animation.Infinite }
    }
}
