import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// A navigation row of the menu-bar panel: a symbol in an 18-point column, the title, and a trailing
// text when one is given (a shortcut, a version), lit under the pointer. The whole row, its empty
// middle too, is the button.
T.AbstractButton {
    id: control

    property string systemImage
    property string title
    // Shown as it is; "" shows none and leaves no room for it.
    property string trailing
    property color tint: Brand.ink
    property real iconSize: 15

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    leftPadding: 8
    rightPadding: 8
    topPadding: 7
    bottomPadding: 7
    implicitWidth: leftPadding + implicitContentWidth + rightPadding
    implicitHeight: topPadding + implicitContentHeight + bottomPadding

    Accessible.role: Accessible.Button
    Accessible.name: title

    background: Rectangle {
        objectName: "navRowBackground"
        radius: 8
        color: control.hovered ? Brand.rowFillHover : "transparent"
        FocusRing {
            shown: control.visualFocus
            cornerRadius: 8
        }
    }

    contentItem: Item {
        implicitWidth: 18 + 9 + titleText.implicitWidth
                       + (trailingLoader.item ? 9 + trailingLoader.item.implicitWidth : 0)
        implicitHeight: Math.max(18, titleText.implicitHeight)

        Item {
            width: 18
            height: parent.height
            Symbol {
                objectName: "navRowSymbol"
                anchors.centerIn: parent
                name: control.systemImage
                pointSize: control.iconSize
                color: Brand.ink2
            }
        }
        Text {
            id: titleText
            objectName: "navRowTitle"
            x: 18 + 9
            width: Math.max(0, (trailingLoader.item ? trailingLoader.x - 9 : parent.width) - x)
            anchors.verticalCenter: parent.verticalCenter
            text: control.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: Type.font(12.5)
            color: control.tint
        }
        Loader {
            id: trailingLoader
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: item ? item.implicitWidth : 0
            height: item ? item.implicitHeight : 0
            active: control.trailing.length > 0
            sourceComponent: Text {
                objectName: "navRowTrailing"
                text: control.trailing
                textFormat: Text.PlainText
                font: Type.font(12.5)
                color: Brand.ink3
            }
        }
    }
}
