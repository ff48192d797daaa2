import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// The "Arrange displays" editor: every Mac's screens on one canvas to drag into place, with what keeps
// the layout from working around it. Give it the app model as `pairing` (it makes and owns its editor
// model, whose memories live as long as the view), or an editor model as `model`. Give it a width.
Item {
    id: view

    property QtObject pairing: null
    property ArrangementEditorModel model: ArrangementEditorModel {
        pairing: view.pairing
    }

    // A commit's result glides into place: set at the commit, spent by the rows change that follows.
    property bool commitPending: false

    readonly property bool hasRows: model !== null && model.rows.length > 0

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Component.onCompleted: {
        canvas.screens = view.model.rows;
        view.model.appeared();
    }

    Connections {
        target: view.model
        function onSeatCommitted() {
            view.commitPending = true;
        }
        // Decided before the canvas takes the rows, so only a commit's rows animate.
        function onRowsChanged() {
            canvas.animatesLayout = view.commitPending;
            view.commitPending = false;
            canvas.screens = view.model.rows;
        }
    }

    // Top-aligned at the full width; a child left out takes no place and no spacing.
    ColumnLayout {
        id: column
        objectName: "arrangementEditorColumn"
        width: view.width
        spacing: 10

        Text {
            objectName: "arrangeTitle"
            Layout.fillWidth: true
            text: qsTr("Arrange displays")
            textFormat: Text.PlainText
            // A section title, as the other panes give theirs.
            font: Type.style("headline")
            color: Brand.ink
        }

        MeshStrandedNotice {
            objectName: "strandedNotice"
            Layout.fillWidth: true
            visible: view.model.showsStranded
            trouble: view.model.strandedTrouble
            onFix: view.model.fix()
        }

        IsolatedMachineNotice {
            objectName: "isolatedNotice"
            Layout.fillWidth: true
            visible: view.model.isolatedNames.length > 0
            names: view.model.isolatedNames
        }

        RowLayout {
            objectName: "splitRow"
            Layout.fillWidth: true
            visible: view.model.splitSentence.length > 0
            spacing: 6

            Symbol {
                objectName: "splitSymbol"
                Layout.alignment: Qt.AlignBaseline
                name: "rectangle.split.2x1"
                pointSize: captionMetrics.font.pixelSize > 0 ? captionMetrics.font.pixelSize : 10
                baselineOffset: height
                color: Brand.systemOrange
            }
            Text {
                objectName: "splitSentence"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBaseline
                text: view.model.splitSentence
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Type.style("caption")
                color: Brand.systemOrange
            }
        }

        MeshComposeRefusedNotice {
            objectName: "composeRefusedNotice"
            Layout.fillWidth: true
            visible: view.model.hint.length > 0
            message: view.model.hint
        }

        Text {
            objectName: "emptyText"
            Layout.fillWidth: true
            visible: !view.hasRows
            text: view.model.emptyText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("caption")
            color: Brand.ink3
        }

        ArrangementCanvasView {
            id: canvas
            objectName: "arrangementCanvas"
            Layout.fillWidth: true
            Layout.minimumWidth: 420
            Layout.preferredHeight: 340
            Layout.minimumHeight: 340
            visible: view.hasRows
            deadSeams: view.model.deadSeams
            draggingScreenID: view.model.draggingScreenID
            dragTranslation: view.model.dragTranslation
            ghostSeats: view.model.ghostSeats
            onDragScreen: (id, translation) => view.model.dragScreen(id, translation)
            onDragEndedScreen: (id) => view.model.dragEndedScreen(id)
            onDragCancelledScreen: (id) => view.model.dragCancelledScreen(id)
            onNudgeScreen: (id, delta) => view.model.nudgeScreen(id, delta)
        }

        ColumnLayout {
            objectName: "canvasNotes"
            Layout.fillWidth: true
            visible: view.hasRows
            spacing: 6

            RowLayout {
                objectName: "helpRow"
                Layout.fillWidth: true
                spacing: 7
                Symbol {
                    objectName: "helpSymbol"
                    Layout.alignment: Qt.AlignTop
                    name: "arrow.up.left.and.arrow.down.right"
                    pointSize: 12
                    color: Brand.brandInk
                }
                Text {
                    objectName: "helpText"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    text: view.model.helpText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Type.style("caption")
                    color: Brand.ink3
                }
            }

            Text {
                objectName: "waitingText"
                Layout.fillWidth: true
                visible: view.model.waitingText.length > 0
                text: view.model.waitingText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Type.style("caption")
                color: Brand.ink3
            }

            Repeater {
                model: view.model.deadSeams
                delegate: RowLayout {
                    required property var modelData
                    objectName: "deadSeamRow:" + modelData.id
                    Layout.fillWidth: true
                    spacing: 6
                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: "\u26A0\uFE0E"
                        textFormat: Text.PlainText
                        font: Type.style("caption")
                        color: Brand.ink
                    }
                    Text {
                        objectName: "deadSeamReason:" + modelData.id
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        text: modelData.reason
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Type.style("caption")
                        color: Brand.systemOrange
                    }
                }
            }
        }

        Text {
            objectName: "seatRefusedMessage"
            Layout.fillWidth: true
            visible: view.hasRows && view.model.showsSeatRefused
            text: view.model.seatRefusedMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("caption")
            color: Brand.systemOrange
        }

        Text {
            objectName: "mergeMessage"
            Layout.fillWidth: true
            visible: view.hasRows && view.model.mergeMessage.length > 0
            text: view.model.mergeMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("caption")
            color: Brand.systemOrange
        }
    }

    FontMetrics {
        id: captionMetrics
        font: Type.style("caption")
    }
}
