import QtQuick
import Ferrovel.Design

// A thin caret that fades between full and 15 % opacity while shown, unless the user asked for
// reduced motion: then it stays fully opaque.
Rectangle {
    id: caret

    property color tint: Appearance.accent
    property bool reduceMotion: Appearance.reduceMotion

    readonly property bool blinking: blink.running

    implicitWidth: 2
    implicitHeight: 14
    radius: 1
    color: tint
    opacity: 1.0

    SequentialAnimation {
        id: blink
        running: caret.visible && !caret.reduceMotion
        loops: Animation.Infinite
        // Ease in and out, as the system's standard curve.
        NumberAnimation {
            target: caret
            property: "opacity"
            from: 1.0
            to: 0.15
            duration: 550
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        }
        NumberAnimation {
            target: caret
            property: "opacity"
            from: 0.15
            to: 1.0
            duration: 550
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        }
        onRunningChanged: if (!running) caret.opacity = 1.0
    }
}
