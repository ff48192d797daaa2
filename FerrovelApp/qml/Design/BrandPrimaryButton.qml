import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// The primary button: white medium text on the accent colour. Drawn the same when disabled.
T.Button {
    id: control

    property bool small: false

    font: Type.font(small ? 11.5 : 13, Font.Medium)
    topPadding: small ? 3.5 : 5
    bottomPadding: small ? 3.5 : 5
    leftPadding: small ? 9 : 12
    rightPadding: small ? 9 : 12
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    opacity: down ? 0.8 : 1.0

    contentItem: Text {
        objectName: "buttonLabel"
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        objectName: "buttonBackground"
        radius: 6
        color: Appearance.accent
        FocusRing {
            shown: control.visualFocus
            cornerRadius: 6
        }
    }
}
