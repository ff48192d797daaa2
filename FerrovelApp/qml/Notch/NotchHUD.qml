import QtQuick
import Ferrovel.Design

// One short notice at the top of the screen: a tinted symbol and a line of white text on a black
// shape, either a capsule or an extension of the notch. The HUD places the window and the shape and
// says how the notice moves in and out; a new `serial` starts its entrance, `hiding` its exit.
Item {
    id: hud
    objectName: "notchHUD"

    property string symbol
    property string tintName: "systemOrange"
    // Plain text (a Mac's name can be in it), never markup.
    property string text
    property bool notchMode: false
    // The shape in the window, y down.
    property real pillX: 0
    property real pillY: 0
    property real pillWidth: 118
    property real pillHeight: 32
    // How far below the shape's centre the symbol and text sit.
    property real contentOffsetY: 0
    property real cornerRadius: 16
    property bool roundsTopCorners: true
    property real shadowOpacity: 0
    // "slideDown", "pop", "fade" or "none"; "slideUp", "shrink" or "fade".
    property string enterMotion: "none"
    property real enterFadeSeconds: 0
    property real springStiffness: 0
    property real springDamping: 0
    property real springFrom: 0
    property string exitMotion: "fade"
    property real exitFadeSeconds: 0.2
    property real exitMoveSeconds: 0
    property bool hiding: false
    property var serial: 0

    // Qt's spring takes a step every 16 ms: its constants are the stiffness and damping times 0.016.
    readonly property real springStep: 0.016

    implicitWidth: pillWidth
    implicitHeight: pillHeight

    function stopMotions() {
        for (const motion of [fadeIn, slideIn, popIn, fadeOut, slideOut, shrinkOut])
            motion.stop();
    }
    function enter() {
        stopMotions();
        slide.y = 0;
        pill.scale = 1;
        pill.opacity = enterMotion === "none" ? 1 : 0;
        if (enterMotion === "slideDown") {
            slide.y = -springFrom;
            slideIn.start();
        } else if (enterMotion === "pop") {
            pill.scale = springFrom;
            popIn.start();
        }
        if (enterMotion !== "none")
            fadeIn.start();
    }
    onSerialChanged: enter()
    onHidingChanged: {
        if (!hiding)
            return;
        stopMotions();
        fadeOut.start();
        if (exitMotion === "slideUp")
            slideOut.start();
        else if (exitMotion === "shrink")
            shrinkOut.start();
    }

    NumberAnimation {
        id: fadeIn
        target: pill
        property: "opacity"
        to: 1
        duration: hud.enterFadeSeconds * 1000
    }
    SpringAnimation {
        id: slideIn
        target: slide
        property: "y"
        to: 0
        spring: hud.springStiffness * hud.springStep
        damping: hud.springDamping * hud.springStep
        epsilon: 0.25
    }
    SpringAnimation {
        id: popIn
        target: pill
        property: "scale"
        to: 1
        spring: hud.springStiffness * hud.springStep
        damping: hud.springDamping * hud.springStep
        epsilon: 0.005
    }
    NumberAnimation {
        id: fadeOut
        target: pill
        property: "opacity"
        to: 0
        duration: hud.exitFadeSeconds * 1000
    }
    NumberAnimation {
        id: slideOut
        target: slide
        property: "y"
        to: -hud.springFrom
        duration: hud.exitMoveSeconds * 1000
        easing.type: Easing.InQuad
    }
    NumberAnimation {
        id: shrinkOut
        target: pill
        property: "scale"
        to: 0.94
        duration: hud.exitMoveSeconds * 1000
        easing.type: Easing.InQuad
    }

    Item {
        id: pill
        objectName: "notchHUDPill"
        x: hud.pillX
        y: hud.pillY
        width: hud.pillWidth
        height: hud.pillHeight
        transform: Translate {
            id: slide
        }

        // The shadow is drawn here, under the shape: one pixel lower, faint.
        Rectangle {
            objectName: "notchHUDShadow"
            anchors.fill: parent
            anchors.topMargin: 1
            anchors.bottomMargin: -1
            radius: hud.cornerRadius
            color: Brand.notchBody
            opacity: hud.shadowOpacity
            visible: hud.shadowOpacity > 0
        }
        Item {
            id: shape
            anchors.fill: parent
            clip: !hud.roundsTopCorners

            Rectangle {
                objectName: "notchHUDShape"
                x: 0
                // Square top corners: the rounded rectangle reaches above the shape, which clips it.
                y: hud.roundsTopCorners ? 0 : -hud.cornerRadius
                width: parent.width
                height: parent.height - y
                radius: hud.cornerRadius
                color: Brand.notchBody
            }
        }

        Row {
            id: content
            objectName: "notchHUDRow"
            spacing: 5
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: hud.contentOffsetY

            Symbol {
                objectName: "notchHUDSymbol"
                anchors.verticalCenter: parent.verticalCenter
                name: hud.symbol
                pointSize: 12
                color: Brand[hud.tintName] !== undefined ? Brand[hud.tintName] : Brand.systemOrange
            }
            Text {
                objectName: "notchHUDLabel"
                anchors.verticalCenter: parent.verticalCenter
                // Within the capsule the HUD measured; a notch form cuts a long text at its tail.
                width: Math.min(implicitWidth, Math.max(0, pill.width - 34 - 12 - content.spacing))
                text: hud.text
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Brand.notchInk
                font: Type.font(13, Font.DemiBold)
            }
        }
    }
}
