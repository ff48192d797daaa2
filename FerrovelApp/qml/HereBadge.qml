import QtQuick
import Ferrovel.Design

// Marks this Mac's own row.
Rectangle {
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: Brand.alpha(Brand.primary, 0.08)

    Text {
        id: label
        anchors.centerIn: parent
        text: qsTr("Here")
        textFormat: Text.PlainText
        font: Type.font(11, Font.DemiBold)
        color: Brand.secondary
    }
}
