import QtQuick
import Ferrovel.Design

// Rings around the pointer when control of this Mac arrives: they grow out from the pointer and
// fade, the fine ring a little after the others. The square is centred on the pointer; where each
// ring is at each moment comes from RippleRings.
Item {
    id: view
    objectName: "arrivalRipple"

    // A new number starts a new ripple from its first frame; 0 draws no rings.
    property int ripple: 0
    // Still rings, no motion.
    property bool reduceMotion: false
    // Seconds into the ripple. It runs on its own unless `animating` is false, which holds the rings
    // at `elapsed`.
    property bool animating: true
    property real elapsed: 0

    implicitWidth: RippleRings.side
    implicitHeight: RippleRings.side

    function restart() {
        clock.stop()
        if (ripple > 0 && animating && !reduceMotion) {
            elapsed = 0
            clock.start()
        }
    }
    onRippleChanged: restart()
    onAnimatingChanged: restart()
    Component.onCompleted: restart()

    NumberAnimation {
        id: clock
        target: view
        property: "elapsed"
        from: 0
        to: RippleRings.seconds
        duration: RippleRings.seconds * 1000
    }

    // One ring: `index` into RippleRings, drawn while a ripple is on.
    component Ring: Rectangle {
        required property int index
        readonly property var frame: RippleRings.ring(index, view.elapsed, view.reduceMotion)
        readonly property real lineWidth: frame.lineWidth
        readonly property real ringRadius: frame.radius

        visible: view.ripple > 0
        // The stroke is centred on the circle.
        width: 2 * ringRadius + lineWidth
        height: width
        x: RippleRings.side / 2 - width / 2
        y: RippleRings.side / 2 - height / 2
        radius: width / 2
        color: "transparent"
        border.width: lineWidth
        border.color: frame.color
        opacity: frame.opacity
    }

    Ring { objectName: "maskRing"; index: 0 }
    Ring { objectName: "outerRing"; index: 1 }
    Ring { objectName: "fineRing"; index: 2 }
}
