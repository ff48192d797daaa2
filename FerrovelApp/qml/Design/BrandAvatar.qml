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

    GradientTile {
        objectName: "avatarTile"
        anchors.fill: parent
        startColor: Brand.g1
        endColor: Brand.g2
        radius: 0.27 * avatar.size
    }

    Text {
        objectName: "avatarInitials"
        anchors.centerIn: parent
        text: avatar.initials
        textFormat: Text.PlainText
        font: Type.font(0.42 * avatar.size, Font.Bold)
        // Dark on the brand's light gradient: white there reads at 2.2 to 3.5:1.
        color: Brand.markTileCentre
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
