import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Ferrovel.Design

// The Lock & Login pane: unlocking from another Mac (always on), login-screen control with what it
// still needs, which Macs may connect at the login window, and the restart that unlocks FileVault
// once. A thin view over the login-screen model: every row is read from the pane's model, every
// control is one call that the pane does not wait for.
Item {
    id: pane

    readonly property alias model: paneModel
    // Why "Turn On…" failed shows in its own row, beside the button, not below the fold.
    readonly property bool messageBesideTurnOn: paneModel.message.length > 0
                                                && paneModel.backgroundService.kind === "button"

    function updateShowing() {
        if (pane.visible)
            paneModel.shown();
        else
            paneModel.hidden();
    }

    implicitWidth: 520
    implicitHeight: 760

    onVisibleChanged: updateShowing()
    Component.onCompleted: updateShowing()
    Component.onDestruction: paneModel.hidden()

    LockLoginPaneModel {
        id: paneModel
    }

    // A checklist row's trailing view, from the model's {kind, text, color, action, menu}.
    component StepTrailing: RowLayout {
        id: trailing
        property var spec: ({})
        property string name
        spacing: 6

        SettingsStepDone {
            objectName: trailing.name + "Done"
            Layout.alignment: Qt.AlignVCenter
            visible: trailing.spec.kind === "done"
            text: trailing.spec.kind === "done" ? trailing.spec.text : ""
        }
        Text {
            objectName: trailing.name + "Text"
            Layout.alignment: Qt.AlignVCenter
            visible: trailing.spec.kind === "text"
            text: trailing.spec.kind === "text" ? trailing.spec.text : ""
            textFormat: Text.PlainText
            font: Type.style("callout")
            color: trailing.spec.color ? Brand[trailing.spec.color] : Brand.secondary
        }
        BrandSecondaryButton {
            objectName: trailing.name + "Button"
            Layout.alignment: Qt.AlignVCenter
            visible: trailing.spec.kind === "button"
            small: true
            text: trailing.spec.kind === "button" ? trailing.spec.text : ""
            onClicked: paneModel.trigger(trailing.spec.action)
        }
    }

    // One checklist row on the card, with the divider the rows after the first draw.
    component CheckRow: Item {
        id: check
        property alias systemImage: step.systemImage
        property alias title: step.title
        property alias subtitle: step.subtitle
        default property alias trailing: step.trailing
        width: parent ? parent.width : 0
        implicitHeight: step.implicitHeight + 20

        Rectangle {
            x: 14
            width: check.width - 28
            height: 1
            color: Brand.line2
        }
        SettingsStepRow {
            id: step
            x: 14
            y: 10
            width: check.width - 28
        }
    }

    // A labelled row whose value is a text.
    component ValueRow: SettingsRow {
        id: valueRow
        property string value
        Text {
            objectName: valueRow.objectName + "Value"
            text: valueRow.value
            textFormat: Text.PlainText
            font: Type.style("body")
            color: Brand.ink2
        }
    }

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "lockScreenSection"
            header: qsTr("Lock Screen")

            // A state, not a setting: always on, never changed here.
            SettingsRow {
                objectName: "unlockFromAnotherMacRow"
                title: qsTr("Unlock from another Mac")
                caption: qsTr("All paired Macs are allowed.")
                FormSwitch {
                    objectName: "unlockFromAnotherMacSwitch"
                    checked: true
                    enabled: false
                    opacity: 0.4
                    Accessible.name: qsTr("Unlock from another Mac")
                }
            }
        }

        SettingsSection {
            objectName: "loginScreenSection"
            header: qsTr("Login Screen")
            footer: qsTr("Moving this Mac’s own mouse takes control back.")
            enabled: !paneModel.busy

            SettingsRow {
                objectName: "loginFromAnotherMacRow"
                title: qsTr("Log in from another Mac")
                caption: qsTr("Off by default. Needs a helper and two permissions.")
                FormSwitch {
                    id: mainSwitch
                    objectName: "loginFromAnotherMacSwitch"
                    enabled: paneModel.helperIsBundled
                    opacity: enabled ? 1 : 0.4
                    checked: paneModel.enabled
                    onToggled: {
                        paneModel.setEnabled(checked);
                        checked = Qt.binding(() => paneModel.enabled);
                    }
                    Accessible.name: qsTr("Log in from another Mac")
                }
            }
            Item {
                objectName: "helperMissingRow"
                visible: !paneModel.helperIsBundled
                width: parent ? parent.width : 0
                implicitHeight: visible ? helperMissing.implicitHeight + 12 : 0
                Text {
                    id: helperMissing
                    objectName: "helperMissingText"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    x: 14
                    width: parent.width - 28
                    text: qsTr("This copy of Ferrovel was built without Ferrovel Pre-Login.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Type.style("caption")
                    color: Brand.secondary
                }
            }
            SettingsRow {
                objectName: "statusRow"
                visible: paneModel.showsStatus
                height: visible ? implicitHeight : 0
                title: qsTr("Status")
                Text {
                    objectName: "statusValue"
                    text: paneModel.statusText
                    textFormat: Text.PlainText
                    font: Type.font(13, Font.Medium)
                    color: Brand[paneModel.statusColor]
                }
            }
            CheckRow {
                objectName: "backgroundServiceStep"
                systemImage: "gearshape.2"
                title: qsTr("Background service")
                subtitle: pane.messageBesideTurnOn ? paneModel.message : qsTr("Login Items")
                StepTrailing {
                    name: "backgroundService"
                    spec: paneModel.backgroundService
                }
            }
            CheckRow {
                objectName: "helperStep"
                systemImage: "person.badge.key"
                title: paneModel.helperName
                subtitle: qsTr("Updates by itself.")
                RowLayout {
                    spacing: 6
                    StepTrailing {
                        Layout.alignment: Qt.AlignVCenter
                        name: "helper"
                        spec: paneModel.helper
                    }
                    T.AbstractButton {
                        id: moreButton
                        objectName: "helperMoreButton"
                        Layout.alignment: Qt.AlignVCenter
                        visible: paneModel.helper.menu === true
                        implicitWidth: moreSymbol.implicitWidth + 4
                        implicitHeight: moreSymbol.implicitHeight + 4
                        focusPolicy: Qt.TabFocus
                        onClicked: helperMenu.popup(moreButton, 0, moreButton.height)
                        Accessible.role: Accessible.ButtonMenu
                        Accessible.name: qsTr("More")
                        contentItem: Item {
                            Symbol {
                                id: moreSymbol
                                anchors.centerIn: parent
                                name: "ellipsis.circle"
                                pointSize: 15
                                color: Brand.ink2
                                opacity: moreButton.pressed ? 0.6 : 1
                            }
                        }
                        Menu {
                            id: helperMenu
                            objectName: "helperMenu"
                            font: Type.style("body")
                            MenuItem {
                                objectName: "reinstallItem"
                                text: qsTr("Reinstall")
                                onTriggered: paneModel.reinstallHelper()
                            }
                            MenuItem {
                                id: removeItem
                                objectName: "removeItem"
                                text: qsTr("Remove")
                                palette.windowText: Brand.systemRed
                                palette.text: Brand.systemRed
                                onTriggered: paneModel.removeHelper()
                            }
                        }
                    }
                }
            }
            CheckRow {
                objectName: "accessibilityStep"
                systemImage: "accessibility"
                title: qsTr("Accessibility")
                subtitle: qsTr("Lets the helper move the pointer and type.")
                StepTrailing {
                    name: "accessibility"
                    spec: paneModel.accessibility
                }
            }
            CheckRow {
                objectName: "fileVaultStep"
                systemImage: "lock.shield"
                title: qsTr("FileVault")
                subtitle: paneModel.fileVaultSubtitle
                StepTrailing {
                    name: "fileVault"
                    spec: paneModel.fileVault
                }
            }
            ValueRow {
                objectName: "worksWithRow"
                title: qsTr("Works with")
                caption: qsTr("Right-click and scrolling don’t work at the login window.")
                value: qsTr("Keys, pointer and clicks")
            }
            ValueRow {
                objectName: "lastAtLoginWindowRow"
                title: qsTr("Last at the login window")
                value: paneModel.lastAtLoginWindow
            }
            Item {
                objectName: "messageRow"
                visible: paneModel.message.length > 0 && !pane.messageBesideTurnOn
                width: parent ? parent.width : 0
                implicitHeight: visible ? messageText.implicitHeight + 16 : 0
                Text {
                    id: messageText
                    objectName: "paneMessage"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    x: 14
                    y: 4
                    width: parent.width - 28
                    text: paneModel.message
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Type.style("caption")
                    color: Brand.secondary
                }
            }
        }

        SettingsSection {
            objectName: "allowedMacsSection"
            header: qsTr("Allowed Macs")
            footer: qsTr("Only these Macs can connect at the login window.")
            enabled: paneModel.allowedMacsEnabled
            opacity: enabled ? 1 : 0.5

            Item {
                objectName: "noPairedMacsRow"
                visible: paneModel.allowedMacs.length === 0
                width: parent ? parent.width : 0
                implicitHeight: visible ? noPairedMacs.implicitHeight + 20 : 0
                Text {
                    id: noPairedMacs
                    objectName: "noPairedMacsText"
                    x: 14
                    y: 10
                    width: parent.width - 28
                    text: qsTr("No paired Macs yet.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Type.style("body")
                    color: Brand.secondary
                }
            }
            Repeater {
                model: paneModel.allowedMacs
                delegate: SettingsRow {
                    id: macRow
                    required property var modelData
                    objectName: "allowedMac_" + modelData.machineID
                    title: modelData.label
                    FormSwitch {
                        objectName: "allowedMacSwitch_" + macRow.modelData.machineID
                        checked: macRow.modelData.allowed
                        onToggled: {
                            paneModel.setAllowed(macRow.modelData.machineID, checked);
                            checked = Qt.binding(() => macRow.modelData.allowed);
                        }
                        Accessible.name: macRow.modelData.label
                    }
                }
            }
        }

        SettingsSection {
            objectName: "restartSection"
            visible: paneModel.showsRestart
            header: qsTr("Restart")

            SettingsRow {
                objectName: "restartRow"
                title: qsTr("Restart for Remote Login")
                caption: qsTr("Unlocks FileVault once. Your password is never stored.")
                BrandSecondaryButton {
                    objectName: "restartButton"
                    text: qsTr("Restart…")
                    enabled: paneModel.restartEnabled
                    opacity: enabled ? 1 : 0.4
                    onClicked: paneModel.restart()
                }
            }
        }
    }
}
