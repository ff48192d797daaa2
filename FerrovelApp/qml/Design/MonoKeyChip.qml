import QtQuick
import Ferrovel.Design

// A key cap or short code in monospaced type on an inset chip.
Rectangle {
    id: chip

    property string text
    property bool emphasized: false

    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 8
    radius: 7
    color: Brand.field
    border.width: 1
    border.color: emphasized ? Brand.alpha(Appearance.accent, 0.6) : Brand.line

    Text {
        id: label
        objectName: "chipText"
        x: 10
        y: 4
        text: chip.text
        textFormat: Text.PlainText
        font: Type.font(12, Font.DemiBold, "monospaced")
        color: chip.emphasized ? Appearance.accent : Brand.ink
    }
}
