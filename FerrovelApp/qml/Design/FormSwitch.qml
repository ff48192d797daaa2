import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// A settings form's switch, drawn as the platform's: a 38 × 22 capsule with a round knob inset 2
// points inside it, on the right when on. Off, the track's outline and the knob are drawn in the
// third ink, so that they read on the card (3:1 or more) in light and dark; on, the track is the
// accent and the knob white.
Switch {
    id: control

    palette.midlight: Brand.ink3
    palette.mid: Brand.ink3
    palette.window: Brand.card
    palette.light: Brand.card
    palette.dark: Appearance.accent
    palette.highlight: Appearance.accent

    indicator: Rectangle {
        objectName: "switchTrack"
        implicitWidth: 38
        implicitHeight: 22
        x: control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? Appearance.accent : Brand.card
        border.width: control.checked ? 0 : 1
        border.color: Brand.ink3

        FocusRing {
            shown: control.visualFocus
            cornerRadius: parent.radius
        }

        Rectangle {
            objectName: "switchKnob"
            readonly property real inset: 2
            width: parent.height - 2 * inset
            height: width
            radius: width / 2
            x: control.checked ? parent.width - width - inset : inset
            y: inset
            color: control.checked ? Brand.selInk : Brand.ink3
            Behavior on x {
                enabled: !Appearance.reduceMotion
                NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
            }
        }
    }
}
