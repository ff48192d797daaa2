import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// An action row inside an expanded panel card: a symbol and a title in one colour, lit under the
// pointer, clickable across its whole width.
T.AbstractButton {
    id: control

    property string systemImage
    property string title
    property color tint: Brand.ink

    implicitWidth: 8 + 18 + 9 + label.implicitWidth + 8
    implicitHeight: Math.max(label.implicitHeight, 18) + 12
    hoverEnabled: true
    focusPolicy: Qt.TabFocus

    Accessible.role: Accessible.Button
    Accessible.name: title

    background: Rectangle {
        objectName: "menuRowBackground"
        radius: 7
        color: control.hovered ? Brand.rowFillHover : "transparent"
        FocusRing {
            shown: control.visualFocus
            cornerRadius: 7
        }
    }

    contentItem: Item {
        Item {
            x: 8
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            Symbol {
                objectName: "menuRowSymbol"
                anchors.centerIn: parent
                name: control.systemImage
                pointSize: 12
                color: control.tint
            }
        }
        Text {
            id: label
            objectName: "menuRowTitle"
            x: 8 + 18 + 9
            width: Math.max(0, parent.width - x - 8)
            anchors.verticalCenter: parent.verticalCenter
            text: control.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: Type.font(12.5)
            color: control.tint
        }
    }
}
