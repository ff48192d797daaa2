import QtQuick
import Ferrovel.Design

// The "Arrange displays" canvas: every Mac's screens as tiles on one scaled surface, the ghost seats
// where a dragged Mac would land and red marks on edges the pointer cannot cross. It owns no
// arrangement: the editor gives it rows, marks, the drag and the ghost seats (layout points), and it
// reports drags and arrow keys on online tiles back in layout points.
Item {
    id: canvas

    property var screens: []
    property var deadSeams: []
    // "" while no drag is under way.
    property string draggingScreenID: ""
    property point dragTranslation: Qt.point(0, 0)
    property var ghostSeats: []
    // While true, tiles and their copies glide to a new spot instead of jumping there.
    property bool animatesLayout: false

    signal dragScreen(string id, point translation)
    signal dragEndedScreen(string id)
    signal dragCancelledScreen(string id)
    signal nudgeScreen(string id, point delta)

    readonly property alias layout: geometry

    // A SpringAnimation steps every 16 ms: v += spring * (to - x) - damping * v, then x += v * 0.016.
    // These are the spring and damping whose steps follow a spring of `period` seconds and damping
    // ratio ζ exactly at those instants (ω = 2π / period).
    readonly property real springStep: 0.016
    function dampingOf(period, ratio) {
        const w = 2 * Math.PI / period;
        return 1 - Math.exp(-2 * ratio * w * springStep);
    }
    function springOf(period, ratio) {
        const w = 2 * Math.PI / period;
        const damped = w * Math.sqrt(1 - ratio * ratio);
        const trace = 2 * Math.exp(-ratio * w * springStep) * Math.cos(damped * springStep);
        return (2 - dampingOf(period, ratio) - trace) / springStep;
    }
    // A commit's result: 0.28 s, damping ratio 0.8 (about 1.5 % overshoot). A ghost seat: 0.18 s, 0.85.
    readonly property real commitSpring: springOf(0.28, 0.8)
    readonly property real commitDamping: dampingOf(0.28, 0.8)
    readonly property real ghostSpring: springOf(0.18, 0.85)
    readonly property real ghostDamping: dampingOf(0.18, 0.85)

    implicitWidth: 420
    implicitHeight: 340

    ArrangementCanvasModel {
        id: geometry
        rows: canvas.screens
        deadSeams: canvas.deadSeams
        draggingScreenID: canvas.draggingScreenID
        dragTranslation: canvas.dragTranslation
        ghostSeats: canvas.ghostSeats
        canvasWidth: frame.width
        canvasHeight: frame.height
    }

    // The frame takes every press, so none reaches a host's own handlers.
    VibrancyBackground {
        id: frame
        objectName: "arrangementCanvasFrame"
        width: Math.max(420, canvas.width)
        height: Math.max(340, canvas.height)
        radius: 12
        material: "regular"
        clip: true

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            cursorShape: Qt.ArrowCursor
        }

        Rectangle {
            objectName: "arrangementBackdrop"
            anchors.fill: parent
            radius: 10
            color: Brand.alpha(Brand.primary, 0.03)
        }

        Repeater {
            model: geometry.ghostCount
            delegate: Item {
                id: ghost
                required property int index
                readonly property var seat: geometry.ghosts[index] || ({x: 0, y: 0, width: 0, height: 0})
                objectName: "ghostSeat" + index
                x: seat.x
                y: seat.y
                width: seat.width
                height: seat.height

                Behavior on x { SpringAnimation { spring: canvas.ghostSpring; damping: canvas.ghostDamping; epsilon: 0.25 } }
                Behavior on y { SpringAnimation { spring: canvas.ghostSpring; damping: canvas.ghostDamping; epsilon: 0.25 } }

                Canvas {
                    anchors.fill: parent
                    renderStrategy: Canvas.Immediate
                    readonly property color accent: Appearance.accent
                    onAccentChanged: requestPaint()
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d");
                        ctx.reset();
                        if (width <= 0 || height <= 0)
                            return;
                        ctx.fillStyle = Brand.alpha(accent, 0.10);
                        ctx.beginPath();
                        ctx.roundedRect(0, 0, width, height, 5, 5);
                        ctx.fill();
                        ctx.lineWidth = 2;
                        ctx.strokeStyle = accent;
                        ctx.setLineDash([5 / 2, 4 / 2]);
                        ctx.beginPath();
                        ctx.roundedRect(1, 1, width - 2, height - 2, 4, 4);
                        ctx.stroke();
                    }
                }
            }
        }

        Repeater {
            model: geometry.tileCount
            delegate: Item {
                id: slot
                required property int index
                readonly property var tile: geometry.tiles[index] || ({})
                readonly property string rowID: tile.id || ""
                readonly property bool online: !tile.isOffline

                // Where the screen was, while its Mac is dragged.
                ScreenTilePlate {
                    objectName: "tileCopy:" + slot.rowID
                    visible: slot.tile.isMoved === true
                    x: slot.tile.copyX || 0
                    y: slot.tile.copyY || 0
                    width: slot.tile.width || 0
                    height: slot.tile.height || 0
                    opacity: 0.35
                    local: slot.tile.isLocal === true
                    shadowed: false

                    Behavior on x { enabled: canvas.animatesLayout; SpringAnimation { spring: canvas.commitSpring; damping: canvas.commitDamping; epsilon: 0.25 } }
                    Behavior on y { enabled: canvas.animatesLayout; SpringAnimation { spring: canvas.commitSpring; damping: canvas.commitDamping; epsilon: 0.25 } }
                }

                Item {
                    id: tileItem
                    objectName: "tile:" + slot.rowID
                    x: slot.tile.x || 0
                    y: slot.tile.y || 0
                    width: slot.tile.width || 0
                    height: slot.tile.height || 0
                    opacity: slot.tile.opacity === undefined ? 1 : slot.tile.opacity
                    activeFocusOnTab: slot.online
                    focus: false

                    Accessible.role: Accessible.Button
                    Accessible.name: slot.tile.machineName || ""
                    // The accessibility value, also readable by tests.
                    property string accessibilityValue: slot.tile.accessibilityValue || ""
                    Accessible.description: accessibilityValue

                    Behavior on x { enabled: canvas.animatesLayout; SpringAnimation { spring: canvas.commitSpring; damping: canvas.commitDamping; epsilon: 0.25 } }
                    Behavior on y { enabled: canvas.animatesLayout; SpringAnimation { spring: canvas.commitSpring; damping: canvas.commitDamping; epsilon: 0.25 } }

                    Keys.onPressed: (event) => {
                        if (!slot.online) {
                            event.accepted = false;
                            return;
                        }
                        const delta = geometry.nudgeDelta(slot.rowID, event.key, event.modifiers);
                        if (delta === undefined || delta === null) {
                            event.accepted = false;
                            return;
                        }
                        event.accepted = true;
                        canvas.nudgeScreen(slot.rowID, delta);
                    }

                    ScreenTilePlate {
                        anchors.fill: parent
                        moved: slot.tile.isMoved === true
                        local: slot.tile.isLocal === true
                    }

                    // This Mac's bar.
                    Rectangle {
                        visible: slot.tile.isLocal === true
                        x: 8
                        y: 4
                        width: Math.max(0, parent.width - 16)
                        height: 4
                        radius: 2
                        color: Brand.alpha(Brand.primary, 0.25)
                    }

                    Column {
                        anchors.centerIn: parent
                        spacing: 4
                        Rectangle {
                            objectName: "builtInGlyph:" + slot.rowID
                            visible: slot.tile.isBuiltIn === true
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 22
                            height: 14
                            radius: 3
                            color: "transparent"
                            border.width: 1
                            border.color: Brand.ink3
                            opacity: 0.6
                        }
                        Text {
                            objectName: "resolution:" + slot.rowID
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: slot.tile.resolution || ""
                            textFormat: Text.PlainText
                            font: Type.font(10)
                            color: Brand.ink3
                            maximumLineCount: 1
                        }
                    }

                    Rectangle {
                        id: badge
                        objectName: "badge:" + slot.rowID
                        x: 6
                        y: parent.height - height - 6
                        width: Math.min(badgeRow.implicitWidth + 12, Math.max(0, parent.width - 12))
                        height: badgeRow.implicitHeight + 6
                        radius: height / 2
                        color: Brand.alpha(Brand.card, 0.92)
                        clip: true

                        Row {
                            id: badgeRow
                            x: 6
                            y: 3
                            spacing: 4
                            Rectangle {
                                objectName: "badgeDot:" + slot.rowID
                                anchors.verticalCenter: parent.verticalCenter
                                width: 5
                                height: 5
                                radius: 2.5
                                color: Brand.named(slot.tile.dot || "ink3")
                            }
                            Text {
                                objectName: "badgeName:" + slot.rowID
                                text: slot.tile.machineName || ""
                                textFormat: Text.PlainText
                                font: Type.font(9, Font.DemiBold)
                                color: Brand.ink2
                                maximumLineCount: 1
                            }
                            Text {
                                objectName: "badgePaused:" + slot.rowID
                                visible: slot.tile.isPaused === true
                                text: qsTr("Paused")
                                textFormat: Text.PlainText
                                font: Type.font(9)
                                color: Brand.ink3
                                maximumLineCount: 1
                            }
                        }
                    }

                    // Keyboard focus.
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: -2
                        visible: tileItem.activeFocus
                        radius: 8
                        color: "transparent"
                        border.width: 2
                        border.color: Brand.alpha(Appearance.accent, 0.6)
                    }

                    MouseArea {
                        id: area
                        objectName: "tileArea:" + slot.rowID
                        anchors.fill: parent
                        enabled: slot.online
                        cursorShape: slot.online ? Qt.OpenHandCursor : Qt.ArrowCursor
                        preventStealing: true

                        property point start
                        property bool dragging: false

                        function scenePoint(mouse) {
                            return area.mapToItem(null, mouse.x, mouse.y);
                        }

                        onPressed: (mouse) => {
                            start = scenePoint(mouse);
                            dragging = false;
                            tileItem.forceActiveFocus();
                        }
                        onPositionChanged: (mouse) => {
                            const here = scenePoint(mouse);
                            const dx = here.x - start.x, dy = here.y - start.y;
                            if (!dragging && !geometry.beginsDrag(dx, dy))
                                return;
                            dragging = true;
                            canvas.dragScreen(slot.rowID, geometry.translation(dx, dy));
                        }
                        onReleased: {
                            if (!dragging)
                                return;
                            dragging = false;
                            canvas.dragEndedScreen(slot.rowID);
                        }
                        onCanceled: {
                            if (!dragging)
                                return;
                            dragging = false;
                            canvas.dragCancelledScreen(slot.rowID);
                        }
                    }
                }
            }
        }

        Repeater {
            model: geometry.marks
            delegate: Item {
                required property var modelData
                objectName: "deadSeamMark:" + modelData.id
                x: modelData.x
                y: modelData.y
                width: modelData.width
                height: modelData.height

                Canvas {
                    x: -4
                    y: -4
                    width: parent.width + 8
                    height: parent.height + 8
                    renderStrategy: Canvas.Immediate
                    readonly property color red: Brand.systemRed
                    onRedChanged: requestPaint()
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d");
                        ctx.reset();
                        ctx.shadowColor = Brand.alpha(red, 0.55);
                        ctx.shadowBlur = 3;
                        ctx.fillStyle = Brand.alpha(red, 0.9);
                        ctx.beginPath();
                        ctx.roundedRect(4, 4, width - 8, height - 8, 1.5, 1.5);
                        ctx.fill();
                    }
                }
            }
        }

        // The outline, over everything the frame clips.
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Brand.line
        }
    }
}
