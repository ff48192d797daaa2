import QtQuick
import Ferrovel.Design

// A key and what it does, in the jump switcher's footer.
Row {
    id: hint

    property string keys
    property string label

    spacing: 5

    KeyCap {
        anchors.verticalCenter: parent.verticalCenter
        text: hint.keys
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: hint.label
        textFormat: Text.PlainText
        font: Type.font(11)
        color: Brand.secondary
    }
}
