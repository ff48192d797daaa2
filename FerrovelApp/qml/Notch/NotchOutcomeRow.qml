import QtQuick
import Ferrovel.Design

// A finished phase: its symbol in the phase's colour and its text.
Item {
    id: row
    property var outcome: ({})
    readonly property color tint: ({
        green: Brand.named("notchGreen"), yellow: Brand.named("notchYellow"), red: Brand.named("notchRed"),
        gray: Brand.named("notchGray"), orange: Brand.named("notchOrange")
    })[outcome.tint || "secondary"] || Brand.alpha(Brand.notchInk, 0.55)
    objectName: "outcomeRow"
    implicitHeight: line.implicitHeight
    height: implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: outcome.text || ""
    Row {
        id: line
        anchors.centerIn: parent
        spacing: 8
        Symbol { objectName: "outcomeSymbol"; name: row.outcome.symbol || ""; pointSize: 17; color: row.tint; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "outcomeText"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, row.width - 25)
            text: row.outcome.text || ""
            textFormat: Text.PlainText
            color: Brand.notchInk; font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: row.outcome.maximumLines > 0 ? row.outcome.maximumLines : 1000
            elide: Text.ElideRight
        }
    }
}
