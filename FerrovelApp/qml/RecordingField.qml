import QtQuick
import Ferrovel.Design

// A hotkey field while it records: a blinking caret and the prompt, or the reason the last key
// press was refused, in red.
Rectangle {
    id: field

    // 0 while nothing was refused, else the recorder's rejection.
    property int rejection: 0

    readonly property bool rejected: rejection !== 0
    readonly property color tint: rejected ? Brand.systemRed : Appearance.accent

    implicitWidth: Math.max(132, row.implicitWidth + 20)
    implicitHeight: Math.max(27, row.implicitHeight)
    radius: 7
    color: Brand.card
    border.width: 1
    border.color: Brand.alpha(tint, 0.55)

    Row {
        id: row
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        BlinkingCaret {
            objectName: "recordingCaret"
            anchors.verticalCenter: parent.verticalCenter
            tint: field.tint
        }
        Text {
            objectName: "recordingPrompt"
            anchors.verticalCenter: parent.verticalCenter
            text: HotkeyRecorderLook.message(field.rejection)
            textFormat: Text.PlainText
            font: Type.font(12)
            color: field.rejected ? Brand.systemRed : Brand.ink3
        }
    }
}
