import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Ferrovel.Design

// A 23-point round button with one symbol; only the circle takes clicks. Changes of its look follow
// the state and the pointer with a short ease-out.
T.AbstractButton {
    id: control

    property string symbol
    property color symbolColor: Brand.ink2
    property color fillColor: Brand.field
    property real fillOpacity: 0.55
    property color borderColor: Brand.line
    property real labelOpacity: 1.0
    property string helpText
    property string accessibleName

    implicitWidth: 23
    implicitHeight: 23
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    containmentMask: QtObject {
        function contains(point: point): bool {
            const r = control.width / 2;
            const dx = point.x - r;
            const dy = point.y - control.height / 2;
            return dx * dx + dy * dy <= r * r;
        }
    }

    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    ToolTip {
        id: tip
        objectName: "roundButtonToolTip"
        visible: control.hovered && control.helpText.length > 0
        delay: 500
        text: control.helpText
        // Inside the card: a panel's window is masked to its card, so a tip in the margin around
        // it would be cut off (the header's buttons then show theirs below).
        margins: 6 + control.Surface.cardInset
    }

    background: Item {
        Rectangle {
            objectName: "roundButtonFill"
            anchors.fill: parent
            radius: width / 2
            color: control.fillColor
            opacity: control.fillOpacity
            Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
        }
        Rectangle {
            objectName: "roundButtonBorder"
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 1
            border.color: control.borderColor
        }
        FocusRing {
            shown: control.visualFocus
            cornerRadius: width / 2
        }
    }

    contentItem: Item {
        opacity: control.labelOpacity
        Symbol {
            objectName: "roundButtonSymbol"
            anchors.centerIn: parent
            name: control.symbol
            pointSize: 10
            color: control.symbolColor
        }
    }
}
