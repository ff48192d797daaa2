import QtQuick
import Ferrovel.Design

// Marks an asleep Mac that a jump wakes.
Rectangle {
    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 6
    radius: 6
    color: Brand.alpha(Brand.amber, 0.14)
    border.width: 1
    border.color: Brand.alpha(Brand.amber, 0.3)

    Text {
        id: label
        anchors.centerIn: parent
        text: qsTr("Wake")
        textFormat: Text.PlainText
        font: Type.font(10, Font.DemiBold)
        color: Brand.amberInk
    }
}
