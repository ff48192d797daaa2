import QtQuick
import Ferrovel.Design

// Two screens side by side with the seam between them and a pointer gliding across it and back,
// one way every 3.4 seconds, while the seam brightens and dims in step. Everything rests when the
// user asked for reduced motion, and nothing runs while the picture is not on screen.
Item {
    id: hero

    property bool reduceMotion: Appearance.reduceMotion
    // Set once the picture has been shown with motion allowed; never cleared.
    property bool animate: false

    readonly property bool moving: animate && !reduceMotion
    readonly property bool shown: visible && Window.window !== null
    readonly property var restPose: SeamShapes.heroPose(false)
    readonly property var movingPose: SeamShapes.heroPose(true)
    readonly property alias glideAnimation: glide

    // The pointer's offset from the centre and the seam's opacity, animated between the poses.
    property real cursorOffsetX: restPose.x
    property real cursorOffsetY: restPose.y
    property real beamOpacity: restPose.beamOpacity

    implicitWidth: 300
    implicitHeight: 150

    Row {
        objectName: "seamPlates"
        anchors.centerIn: parent
        spacing: 36
        SeamPlate { objectName: "seamPlateLeft"; anchors.verticalCenter: parent.verticalCenter; tag: QT_TR_NOOP("This Mac") }
        SeamPlate { objectName: "seamPlateRight"; anchors.verticalCenter: parent.verticalCenter; tag: QT_TR_NOOP("Studio") }
    }

    SeamFlow {
        objectName: "seamFlow"
        anchors.centerIn: parent
        width: 200
        height: 2
        animate: hero.moving
    }

    SeamBeam {
        objectName: "seamBeam"
        anchors.centerIn: parent
        width: 4
        height: 118
        opacity: hero.beamOpacity
    }

    CursorGlyph {
        objectName: "seamCursor"
        width: 22
        height: 22
        x: (hero.width - width) / 2 + hero.cursorOffsetX
        y: (hero.height - height) / 2 + hero.cursorOffsetY
    }

    SequentialAnimation {
        id: glide
        objectName: "seamGlideAnimation"
        loops: Animation.Infinite
        running: hero.moving && hero.shown

        ParallelAnimation {
            objectName: "seamGlideOut"
            NumberAnimation { target: hero; property: "cursorOffsetX"; to: hero.movingPose.x; duration: 3400; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
            NumberAnimation { target: hero; property: "cursorOffsetY"; to: hero.movingPose.y; duration: 3400; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
            NumberAnimation { target: hero; property: "beamOpacity"; to: hero.movingPose.beamOpacity; duration: 3400; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
        }
        ParallelAnimation {
            objectName: "seamGlideBack"
            NumberAnimation { target: hero; property: "cursorOffsetX"; to: hero.restPose.x; duration: 3400; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
            NumberAnimation { target: hero; property: "cursorOffsetY"; to: hero.restPose.y; duration: 3400; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
            NumberAnimation { target: hero; property: "beamOpacity"; to: hero.restPose.beamOpacity; duration: 3400; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
        }

        // Stopped, the picture returns to its resting pose.
        onRunningChanged: {
            if (!running) {
                hero.cursorOffsetX = hero.restPose.x;
                hero.cursorOffsetY = hero.restPose.y;
                hero.beamOpacity = hero.restPose.beamOpacity;
            }
        }
    }

    function startWhenShown() {
        if (shown && !reduceMotion)
            animate = true;
    }
    onShownChanged: startWhenShown()
    onReduceMotionChanged: startWhenShown()
    Component.onCompleted: startWhenShown()
}
