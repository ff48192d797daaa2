import QtQuick
import Ferrovel.Design

// The green mark of a completed step.
Row {
    id: done

    property string text

    spacing: 4

    Symbol {
        anchors.verticalCenter: parent.verticalCenter
        name: "checkmark.circle.fill"
        pointSize: 11.5
        color: Brand.greenInk
    }
    Text {
        objectName: "stepDoneText"
        anchors.verticalCenter: parent.verticalCenter
        text: done.text
        textFormat: Text.PlainText
        font: Type.font(11.5, Font.DemiBold)
        color: Brand.greenInk
    }
}
