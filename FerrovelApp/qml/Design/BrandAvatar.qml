import QtQuick
import Ferrovel.Design

// A Mac's avatar: initials on a gradient tile, with an optional status pip over its bottom-trailing
// corner.
Item {
    id: avatar

    property string initials
    property real size: 32
    // A StatusTone, or null for no pip.
    property var statusPip: null
    property bool statusPipPulsing: false

    readonly property real pipSize: Math.max(0.32 * size, 8)

    implicitWidth: size
    implicitHeight: size

    Canvas {
        objectName: "avatarTile"
        anchors.fill: parent
        renderStrategy: Canvas.Immediate
        readonly property color start: Brand.g1
        readonly property color end: Brand.g2
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const gradient = ctx.createLinearGradient(0, 0, width, height);
            gradient.addColorStop(0, start);
            gradient.addColorStop(1, end);
            ctx.fillStyle = gradient;
            ctx.beginPath();
            ctx.roundedRect(0, 0, width, height, 0.27 * avatar.size, 0.27 * avatar.size);
            ctx.fill();
        }
        onStartChanged: requestPaint()
        onEndChanged: requestPaint()
        onWidthChanged: requestPaint()
    }

    Text {
        objectName: "avatarInitials"
        anchors.centerIn: parent
        text: avatar.initials
        textFormat: Text.PlainText
        font: Type.font(0.42 * avatar.size, Font.Bold)
        color: "white"
    }

    StatusDot {
        objectName: "avatarPip"
        visible: avatar.statusPip !== null && avatar.statusPip !== undefined
        tone: visible ? avatar.statusPip : StatusTone.Offline
        size: avatar.pipSize
        pulsing: avatar.statusPipPulsing && visible
        x: avatar.size - avatar.pipSize + 1
        y: avatar.size - avatar.pipSize + 1

        Rectangle {
            objectName: "avatarPipRing"
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: Brand.card
        }
    }
}
