import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// The quiet text button of the onboarding steps: no background, dimmed while held.
T.Button {
    id: control

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    topPadding: 5
    bottomPadding: 5
    leftPadding: 6
    rightPadding: 6
    opacity: pressed ? 0.6 : 1.0
    focusPolicy: Qt.TabFocus

    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Text {
        objectName: "ghostButtonLabel"
        text: control.text
        textFormat: Text.PlainText
        font: Type.font(12.5, Font.Medium)
        color: Brand.brandInk
    }
    background: Item {
        FocusRing {
            shown: control.visualFocus
            cornerRadius: 5
        }
    }
}
