import QtQuick
import Ferrovel.Design

// A status dot and a ready-made text in the tone's label colour.
Row {
    id: label

    property int tone: StatusTone.Online
    property string text
    property bool pulsing: false
    property int fontWeight: Font.Normal

    spacing: 5

    StatusDot {
        objectName: "peerStatusDot"
        anchors.verticalCenter: parent.verticalCenter
        tone: label.tone
        size: 7
        pulsing: label.pulsing
    }

    Text {
        objectName: "peerStatusText"
        anchors.verticalCenter: parent.verticalCenter
        text: label.text
        textFormat: Text.PlainText
        font: Type.font(11, label.fontWeight)
        color: Brand.toneLabel(label.tone)
    }
}
