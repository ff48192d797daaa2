import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// The secondary button: ink text on a bordered card. Drawn the same when disabled.
T.Button {
    id: control

    property bool small: false
    // The label's colour; a destructive action draws it in the system red.
    property color textColor: Brand.ink

    font: Type.font(small ? 11.5 : 12.5, Font.Medium)
    topPadding: small ? 3.5 : 5
    bottomPadding: small ? 3.5 : 5
    leftPadding: small ? 9 : 11
    rightPadding: small ? 9 : 11
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    opacity: down ? 0.65 : 1.0

    contentItem: Text {
        objectName: "buttonLabel"
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        objectName: "buttonBackground"
        radius: 7
        color: Brand.card
        border.width: 1
        border.color: Brand.line
        FocusRing {
            shown: control.visualFocus
            cornerRadius: 7
        }
    }
}
