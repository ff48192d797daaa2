import QtQuick
import Ferrovel.Design

// A short label on a capsule of `color`.
Rectangle {
    id: badge

    property string text
    property color color: Brand.brand

    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 8
    radius: height / 2
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.lighter(badge.color, 1.12) }
        GradientStop { position: 1; color: badge.color }
    }

    Text {
        id: label
        objectName: "badgeText"
        anchors.centerIn: parent
        text: badge.text
        textFormat: Text.PlainText
        font: Type.font(10, Font.DemiBold)
        color: "white"
    }
}
