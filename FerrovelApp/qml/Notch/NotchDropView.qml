import QtQuick
import Ferrovel.Design

// The notch drop panel: a black notch-shaped body at the top centre of its envelope that unfolds from
// the notch start size to the panel size, with the phase's content inside. It keeps no state: `view`
// (notchDropViewProperties) is replaced on every render. Chooser cells report their frames, in the
// envelope's space (origin top left), collected into hitFrames and reported through
// hitFramesReported whenever the map changes; Cancel raises cancelRequested.
Item {
    id: root

    property var view: ({})
    readonly property string phase: view.phase || "hidden"
    readonly property bool revealed: !!view.revealed
    readonly property bool reduceMotion: !!view.reduceMotion
    readonly property bool floating: !!view.floating
    readonly property real panelWidth: view.panelWidth || 0
    readonly property real panelHeight: view.panelHeight || 0
    // What the mask lets through: the whole body when revealed, the notch start size otherwise.
    readonly property real shapeWidth: revealed ? panelWidth : (view.startWidth || 0)
    readonly property real shapeHeight: revealed ? panelHeight : (view.startHeight || 0)
    // The frames the chooser cells report, by cell key; a key reported again keeps its later frame.
    property var hitFrames: ({})

    // The springing values (response 0.42 s, critically damped). Under reduced motion the view shows
    // the targets themselves, so a spring still running from before never shows.
    readonly property real targetOpacity: revealed ? 1 : 0
    property real springWidth: shapeWidth
    property real springHeight: shapeHeight
    property real springOpacity: targetOpacity
    Behavior on springWidth { enabled: !root.reduceMotion; SpringAnimation { spring: 5.2; damping: 1.0; epsilon: 0.25 } }
    Behavior on springHeight { enabled: !root.reduceMotion; SpringAnimation { spring: 5.2; damping: 1.0; epsilon: 0.25 } }
    Behavior on springOpacity { enabled: !root.reduceMotion; SpringAnimation { spring: 5.2; damping: 1.0; epsilon: 0.01 } }

    signal hitFramesReported(var frames)
    signal cancelRequested()

    width: view.envelopeWidth || 0
    height: view.envelopeHeight || 0

    // Collects the frames of the cells on screen, in view order (a key met again keeps its later
    // frame), and reports the map when it differs from the last one. Runs once per turn after any
    // change of the view, its size or the chooser's layout.
    function collectFrames() {
        const next = {};
        if (root.phase === "choosing") {
            for (const cell of chooser.cells()) {
                if (cell.visible && cell.width > 0 && cell.key !== "")
                    next[cell.key] = cell.frameIn(root);
            }
        }
        if (sameFrames(next, hitFrames))
            return;
        hitFrames = next;
        hitFramesReported(hitFrames);
    }
    function sameFrames(a, b) {
        const keys = Object.keys(a);
        if (keys.length !== Object.keys(b).length)
            return false;
        for (const key of keys) {
            const r = a[key], s = b[key];
            if (!s || r.x !== s.x || r.y !== s.y || r.width !== s.width || r.height !== s.height)
                return false;
        }
        return true;
    }
    function framesMayHaveMoved() { Qt.callLater(collectFrames) }
    onViewChanged: framesMayHaveMoved()
    onWidthChanged: framesMayHaveMoved()
    onHeightChanged: framesMayHaveMoved()

    // The shadow of the floating form: black at 0.35, blurred 12, 6 points down; none when physical.
    PanelShadow {
        objectName: "shadow"
        anchors.fill: parent
        visible: root.floating
        opacity: panel.opacity
        cardRect: Qt.rect(body.x + (view.topRadius || 0), body.y, Math.max(0, body.width - 2 * (view.topRadius || 0)), body.height)
        cornerRadius: view.bottomRadius || 0
        shadowOpacity: 0.35
        radius: 12
        offsetY: 6
    }

    // The body's drawn size follows the mask size, springing from one to the other.
    Item {
        id: body
        objectName: "body"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 0
        width: root.reduceMotion ? root.shapeWidth : root.springWidth
        height: root.reduceMotion ? root.shapeHeight : root.springHeight
        clip: true

        Item {
            id: panel
            objectName: "panel"
            anchors.horizontalCenter: parent.horizontalCenter
            width: root.panelWidth
            height: root.panelHeight
            opacity: root.reduceMotion ? root.targetOpacity : root.springOpacity
            layer.enabled: opacity < 1

            NotchShapeItem {
                objectName: "notchShape"
                anchors.centerIn: parent
                width: body.width
                height: body.height
                topRadius: view.topRadius || 0
                bottomRadius: view.bottomRadius || 0
                fillColor: Brand.notchBody
                strokeColor: root.floating ? Brand.alpha(Brand.notchInk, 0.15) : "transparent"
                strokeWidth: root.floating ? 1 : 0
            }

            Item {
                id: content
                x: view.insetLeading || 0
                y: view.insetTop || 0
                width: root.panelWidth - (view.insetLeading || 0) - (view.insetTrailing || 0)
                height: root.panelHeight - (view.insetTop || 0) - (view.insetBottom || 0)

                NotchRouteRow {
                    anchors.centerIn: parent
                    visible: root.phase === "inviting" && !!view.route
                    route: view.route || ({})
                }
                NotchPreparingRow {
                    anchors.fill: parent
                    visible: root.phase === "preparing"
                    busy: !!view.busy
                    onCancel: root.cancelRequested()
                }
                NotchProgressRows {
                    anchors.fill: parent
                    visible: root.phase === "sending" || root.phase === "receiving"
                    rows: root.phase === "sending" ? (view.children || []) : (root.phase === "receiving" ? (view.incoming || []) : [])
                    incoming: root.phase === "receiving"
                    busy: !!view.busy
                    onCancel: root.cancelRequested()
                }
                NotchOutcomeRow {
                    anchors.centerIn: parent
                    width: parent.width
                    visible: !!view.outcome
                    outcome: view.outcome || ({})
                }
                NotchTargetChooser {
                    id: chooser
                    anchors.centerIn: parent
                    visible: root.phase === "choosing"
                    chooser: root.phase === "choosing" ? (view.chooser || ({})) : ({ style: "none" })
                    reduceMotion: root.reduceMotion
                    onLayoutChanged: root.framesMayHaveMoved()
                }
            }
        }
    }
}
