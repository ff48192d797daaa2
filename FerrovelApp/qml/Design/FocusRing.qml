import QtQuick
import Ferrovel.Design

// The keyboard focus ring: a 2-point outline in the accent just outside the control it sits in,
// shown while `shown` (the control's visualFocus: focus the keyboard gave, never a click's).
Rectangle {
    property bool shown: false
    property real cornerRadius: 6

    objectName: "focusRing"
    visible: shown
    anchors.fill: parent
    anchors.margins: -3
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Appearance.accent
    z: 10
}
