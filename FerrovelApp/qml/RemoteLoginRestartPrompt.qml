import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import Ferrovel.Design

// The restart prompt: an application-modal window with the icon, "Restart this Mac?", the message,
// the password field when one is asked for, and two buttons. Position 0 is on the right and takes
// Return; Escape cancels. While an arming runs the field and every button are disabled, the restart
// button shows a spinner, and Escape is ignored.
Window {
    id: prompt

    // A RemoteLoginRestartPromptModel: one per showing.
    property QtObject model

    objectName: "remoteLoginRestartPrompt"
    title: model ? model.title : ""
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    width: 284 + 32
    height: content.implicitHeight + 20 + 16
    color: Brand.card

    onClosing: function (close) {
        close.accepted = prompt.model ? prompt.model.escapePressed() : true
    }

    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onReturnPressed: if (prompt.model) prompt.model.returnPressed(passwordField)
        Keys.onEnterPressed: if (prompt.model) prompt.model.returnPressed(passwordField)
        Keys.onEscapePressed: if (prompt.model) prompt.model.escapePressed()

        Column {
            id: content
            x: 16
            y: 20
            width: 284
            spacing: 8

            FerrovelMark {
                objectName: "restartPromptIcon"
                size: 64
            }
            Item { width: 1; height: 8 }
            Text {
                objectName: "restartPromptTitle"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: parent.width
                text: prompt.model ? prompt.model.title : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Type.font(13, Font.Bold)
                color: Brand.ink
            }
            Text {
                objectName: "restartPromptBody"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: parent.width
                text: prompt.model ? prompt.model.body : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Type.font(13, Font.Normal)
                color: Brand.ink
            }
            Item { width: 1; height: 8 }
            TextField {
                id: passwordField
                objectName: "restartPromptPassword"
                visible: prompt.model ? prompt.model.needsPassword : false
                width: parent.width
                focus: visible
                enabled: prompt.model ? !prompt.model.arming : false
                echoMode: TextInput.Password
                placeholderText: prompt.model ? prompt.model.placeholder : ""
                placeholderTextColor: Brand.secondary
                font: Type.style("body")
                color: Brand.ink
                Accessible.name: placeholderText
                // The prompt's own field, its border in the accent while it has the keyboard.
                background: Rectangle {
                    implicitHeight: 28
                    radius: 6
                    color: Brand.field
                    border.width: 1
                    border.color: passwordField.activeFocus ? Appearance.accent : Brand.line
                }
                Keys.onReturnPressed: if (prompt.model) prompt.model.returnPressed(passwordField)
                Keys.onEnterPressed: if (prompt.model) prompt.model.returnPressed(passwordField)
            }
            Item { width: 1; height: 12; visible: passwordField.visible }
            Row {
                objectName: "restartPromptButtons"
                width: parent.width
                spacing: 8

                Repeater {
                    // Cancel on the left and the action on the right, whichever position each holds.
                    model: prompt.model && prompt.model.cancelPosition === 0 ? [0, 1] : [1, 0]
                    delegate: BrandSecondaryButton {
                        id: button
                        required property int modelData
                        readonly property bool isCancel: prompt.model && modelData === prompt.model.cancelPosition
                        readonly property bool destructive: !isCancel && modelData === 1
                        readonly property bool spinning: !isCancel && prompt.model && prompt.model.arming
                        objectName: "restartPromptButton" + modelData
                        width: (parent.width - 8) / 2
                        enabled: prompt.model ? !prompt.model.arming : false
                        text: isCancel ? qsTr("Cancel") : (spinning ? "" : qsTr("Restart"))
                        textColor: destructive ? Brand.systemRed : Brand.ink
                        Accessible.name: isCancel ? qsTr("Cancel") : qsTr("Restart")
                        onClicked: if (prompt.model) prompt.model.pressed(modelData, passwordField)

                        BusyIndicator {
                            objectName: "restartPromptSpinner"
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            running: button.spinning
                            visible: running
                        }
                    }
                }
            }
        }
    }
}
