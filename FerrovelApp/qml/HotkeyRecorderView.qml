import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Ferrovel.Design

// The click-to-record field of one global hotkey: at rest the combination as key caps, clicked a
// recording field that takes the next key press of the application. A reset button beside it
// restores the row's default. Bind `comboEncoded` to the stored setting and store what `edited`
// hands over; give every recorder of a pane the pane's one `slot`.
Row {
    id: view

    property alias comboEncoded: recorder.comboEncoded
    property alias defaultCombo: recorder.defaultCombo
    property alias takenCombos: recorder.takenCombos
    property alias slot: recorder.slot
    readonly property alias recorder: recorder
    property bool hovering: false

    // A combination was recorded or reset, in its compact form.
    signal edited(string encoded)

    spacing: 8

    HotkeyRecorderModel {
        id: recorder
        onEdited: encoded => view.edited(encoded)
        onRecordingChanged: if (!recording) view.hovering = false
    }

    T.AbstractButton {
        id: recorderButton
        objectName: "recorderButton"

        readonly property string accessibleValue: recorder.accessibleValue
        readonly property string helpText: recorder.toolTip

        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 200
        implicitHeight: fieldBackground.height
        hoverEnabled: true
        focusPolicy: Qt.TabFocus
        onHoveredChanged: view.hovering = hovered
        onClicked: recorder.toggle()

        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Keyboard shortcut")
        Accessible.description: recorder.accessibleHint
        ToolTip.visible: hovered && helpText.length > 0
        ToolTip.text: helpText
        ToolTip.delay: 500

        // The field at the trailing end, padded 6 by 5 on its background.
        background: Item {
            Rectangle {
                id: fieldBackground
                objectName: "recorderFieldBackground"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: (recorder.recording ? recordingField.width : keyCaps.width) + 12
                height: (recorder.recording ? recordingField.height : keyCaps.height) + 10
                radius: 11
                color: recorder.recording ? Brand.alpha(Appearance.accent, 0.14)
                                          : view.hovering ? Brand.recorderFill : "transparent"
                border.width: recorder.recording ? 1 : 0
                border.color: Brand.alpha(Appearance.accent, 0.45)
                FocusRing {
                    shown: recorderButton.visualFocus
                    cornerRadius: parent.radius
                }

                KeyCapCluster {
                    id: keyCaps
                    objectName: "recorderKeyCaps"
                    x: 6
                    y: 5
                    visible: !recorder.recording
                    glyphs: recorder.glyphs
                    emphasized: false
                }
                RecordingField {
                    id: recordingField
                    objectName: "recordingField"
                    x: 6
                    y: 5
                    visible: recorder.recording
                    rejection: recorder.rejection
                }
            }
        }
    }

    T.AbstractButton {
        id: resetButton
        objectName: "recorderReset"

        readonly property string helpText: recorder.resetToolTip

        anchors.verticalCenter: parent.verticalCenter
        visible: recorder.showsReset
        enabled: recorder.resetEnabled
        implicitWidth: resetSymbol.implicitWidth + 6
        implicitHeight: resetSymbol.implicitHeight + 6
        hoverEnabled: true
        focusPolicy: Qt.TabFocus
        onClicked: recorder.reset()

        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Reset to default")
        // A disabled button gets no hover of its own; the tooltip still says why.
        HoverHandler { id: resetHover }
        ToolTip.visible: resetHover.hovered
        ToolTip.text: helpText
        ToolTip.delay: 500

        background: Item {
            FocusRing {
                shown: resetButton.visualFocus
                cornerRadius: 4
            }
        }
        contentItem: Item {
            Symbol {
                id: resetSymbol
                objectName: "recorderResetSymbol"
                anchors.centerIn: parent
                name: "arrow.uturn.backward"
                pointSize: 11
                color: Brand.ink2
            }
        }
    }

    onVisibleChanged: if (!visible) recorder.stop()
    Component.onDestruction: recorder.stop()
}
