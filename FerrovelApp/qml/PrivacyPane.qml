import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// The Privacy & Security pane: the two protections for passwords and secrets, which are always on,
// and every permission the application uses with the action that fixes it. Its permission model is
// its own, made with the pane, and polls only while the pane is shown.
Item {
    id: pane

    // The central app model: its `localNetworkDenied` feeds the Local Network row.
    property QtObject pairing

    // The keys "Reset to Defaults" removes for this pane.
    readonly property var resetKeys: [pauseSetting.key, skipSetting.key]
    readonly property QtObject permissions: perms.model

    function resetToDefaults() {
        pauseSetting.reset();
        skipSetting.reset();
    }

    function updatePolling() {
        if (!perms.model)
            return;
        if (pane.visible)
            perms.model.startPolling(1.5);
        else
            perms.model.stopPolling();
    }

    implicitWidth: 520
    implicitHeight: 560

    onVisibleChanged: updatePolling()
    Component.onCompleted: updatePolling()

    PrivacyPermissions {
        id: perms
        pairing: pane.pairing
    }
    // Neither protection can be switched off, and nothing reads these keys: the switches show them
    // on, whatever is stored. The keys stay so a reset still clears them.
    SettingBinding {
        id: pauseSetting
        key: "app.ferrovel.settings.pauseInPasswordFields"
        fallback: true
    }
    SettingBinding {
        id: skipSetting
        key: "app.ferrovel.settings.skipSecretClipboardItems"
        fallback: true
    }

    // A protection that is always on: a locked switch, shown on.
    component SecretRow: SettingsRow {
        id: secretRow
        property string name
        // False for a protection the desktop cannot guarantee: the row only says what it does.
        property bool promised: true
        objectName: name + "Row"
        Row {
            visible: secretRow.promised
            spacing: 8
            Symbol {
                objectName: "lockSymbol"
                anchors.verticalCenter: parent.verticalCenter
                name: "lock.fill"
                pointSize: 10
                color: Brand.brandInk
            }
            FormSwitch {
                objectName: secretRow.name + "Switch"
                anchors.verticalCenter: parent.verticalCenter
                checked: true
                enabled: false
                Accessible.name: secretRow.title
            }
        }
    }

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "secretsSection"
            header: qsTr("Passwords & secrets")

            SecretRow {
                name: "pauseInPasswordFields"
                title: qsTr("Pause in password fields")
                // X11 has no secure input: a grab we are refused while driving is the only sign.
                caption: qsTr("Keystrokes stop going to the other Mac while a prompt holds the keyboard. A prompt that doesn't hold it can't be told apart.")
                promised: false
            }
            SecretRow {
                name: "skipSecretClipboardItems"
                title: qsTr("Skip secret clipboard items")
                caption: qsTr("Never syncs items your password manager marks as secret.")
            }
        }

        SettingsSection {
            objectName: "permissionsSection"
            header: qsTr("Permissions")

            Repeater {
                model: PermissionRows.kinds
                delegate: Item {
                    id: holder
                    required property string modelData
                    required property int index
                    width: parent ? parent.width : 0
                    implicitHeight: permissionRow.implicitHeight + 20

                    Rectangle {
                        visible: holder.index > 0
                        x: 14
                        width: holder.width - 28
                        height: 1
                        color: Brand.line2
                    }
                    PermissionRowView {
                        id: permissionRow
                        objectName: "permissionRow." + holder.modelData
                        x: 14
                        y: 10
                        width: holder.width - 28
                        kind: holder.modelData
                        status: perms.model ? (perms.model.permission[holder.modelData] || "") : ""
                        deepLinkAvailable: perms.model !== null && perms.model.canOpenSystemSettings(holder.modelData)
                        presentation: "formRow"
                        onOpenSettings: perms.model.openSystemSettings(holder.modelData)
                        onRelaunch: perms.model.relaunch()
                        // Local Network has no prompt of its own: the model asks nothing for it.
                        onGrant: perms.model.requestPrompt(holder.modelData)
                    }
                }
            }
        }
    }
}
