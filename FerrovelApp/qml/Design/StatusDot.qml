import QtQuick
import Ferrovel.Design

// A status dot in its tone's colour. While pulsing on a surface that is on screen, and unless the
// user asked for reduced motion, a halo grows from the dot and fades, four times over from each
// start: a state that lasts (a Mac that stays unreachable) leaves the window still, drawing nothing.
Item {
    id: dot

    property int tone: StatusTone.Online
    property real size: 7
    property bool pulsing: false

    readonly property bool pulseActive: pulsing && Surface.hostVisible && !Appearance.reduceMotion
    readonly property color dotColor: Brand.toneDot(tone)

    implicitWidth: size
    implicitHeight: size

    // Made afresh each time the pulse starts, so it starts from the dot's own size; gone at once
    // when it stops.
    Loader {
        objectName: "statusDotHaloLoader"
        anchors.fill: parent
        active: dot.pulseActive
        sourceComponent: Rectangle {
            id: halo
            objectName: "statusDotHalo"
            radius: width / 2
            color: dot.dotColor
            scale: 1.0
            opacity: 0.55

            readonly property bool animating: pulse.running

            ParallelAnimation {
                id: pulse
                running: true
                loops: 4
                NumberAnimation {
                    target: halo
                    property: "scale"
                    from: 1.0
                    to: 2.6
                    duration: 1500
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                }
                NumberAnimation {
                    target: halo
                    property: "opacity"
                    from: 0.55
                    to: 0
                    duration: 1500
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                }
            }
        }
    }

    Rectangle {
        objectName: "statusDotBase"
        anchors.fill: parent
        radius: width / 2
        color: dot.dotColor
    }
}
