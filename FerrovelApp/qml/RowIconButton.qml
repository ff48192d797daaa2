import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// A small symbol button of a Mac's row. While the pointer is over it, its label shows in a dark
// bubble above it, at its natural width and above the neighbouring buttons.
T.AbstractButton {
    id: control

    property string systemName
    property string help
    property color tint: Brand.ink2

    readonly property bool hovering: hovered && enabled

    implicitWidth: 28
    implicitHeight: 26
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    // The bubble overlaps the buttons beside this one.
    z: hovering ? 1 : 0

    Accessible.role: Accessible.Button
    Accessible.name: help

    background: Item {
        FocusRing {
            shown: control.visualFocus
            cornerRadius: 6
        }
    }

    contentItem: Item {
        Symbol {
            objectName: "rowIconSymbol"
            anchors.centerIn: parent
            name: control.systemName
            pointSize: 15
            color: control.tint
            opacity: control.enabled ? 1 : 0.4
        }
    }

    Rectangle {
        id: bubble
        objectName: "rowIconBubble"
        x: (control.width - width) / 2
        y: -24
        width: bubbleText.implicitWidth + 14
        height: bubbleText.implicitHeight + 6
        radius: 5
        color: Brand.ink
        opacity: control.hovering ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
        }

        Text {
            id: bubbleText
            objectName: "rowIconBubbleText"
            x: 7
            y: 3
            text: control.help
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            font: Type.font(11, Font.Medium)
            color: Brand.card
        }
    }
}
