import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// The Wake & Sleep pane: wake-on-LAN for paired Macs with a status per Mac and "Wake Now", keeping
// the mesh awake together, lock sync and sleep sync. Every switch stores its setting the moment it
// changes; the status list follows the central app model.
Item {
    id: pane

    // The central app model the statuses come from and the actions go to.
    property QtObject pairing: null
    readonly property alias model: paneModel
    // Whether the embedded mesh card is expanded; the pane's own, starting collapsed.
    property bool meshActionsExpanded: false

    implicitWidth: 580
    implicitHeight: 560

    WakeSleepPaneModel {
        id: paneModel
        pairing: pane.pairing
    }

    SettingBinding { id: meshIdleThreshold; key: "app.ferrovel.advanced.meshIdleThresholdSec"; fallback: 900 }

    readonly property bool wakeOnLAN: wakeSwitch.setting.value === true
    readonly property bool meshSync: meshSwitch.setting.value === true
    readonly property bool lockWarningShown: (lockSwitch.setting.value === true || lockIncomingSwitch.setting.value === true)
                                             && !paneModel.canLockScreen

    // A row's status of one paired Mac.
    component StatusRow: Item {
        id: statusRow
        required property var modelData
        objectName: "wakeStatus_" + modelData.machineID
        width: parent ? parent.width : implicitWidth
        implicitHeight: Math.max(texts.implicitHeight, wakeButton.visible ? wakeButton.implicitHeight : 0) + 4

        StatusDot {
            id: dot
            objectName: "wakeStatusDot"
            x: 0
            y: 2 + 4
            tone: statusRow.modelData.tone
            size: 7
            pulsing: false
        }
        Column {
            id: texts
            x: dot.width + 6
            y: 2
            width: statusRow.width - x - (wakeButton.visible ? wakeButton.width + 8 : 0)
            spacing: 1
            Text {
                objectName: "wakeStatusName"
                width: parent.width
                text: statusRow.modelData.name
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font: Type.font(12.5, Font.Medium)
                color: Brand.ink
            }
            Text {
                objectName: "wakeStatusText"
                text: statusRow.modelData.status
                textFormat: Text.PlainText
                font: Type.font(11)
                color: Brand.named(statusRow.modelData.color)
            }
            Text {
                objectName: "wakeStatusExplanation"
                width: parent.width
                visible: statusRow.modelData.explanation !== ""
                text: statusRow.modelData.explanation
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font: Type.font(10.5)
                color: Brand.ink3
            }
        }
        BrandSecondaryButton {
            id: wakeButton
            objectName: "wakeNowButton"
            anchors.right: parent.right
            y: 2
            small: true
            text: qsTr("Wake Now")
            visible: pane.wakeOnLAN && statusRow.modelData.showsWakeNow
            enabled: statusRow.modelData.wakeNowEnabled
            opacity: enabled ? 1 : 0.4
            onClicked: paneModel.wakeNow(statusRow.modelData.machineID)
        }
    }

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "wakeOnLANSection"
            header: qsTr("Wake-on-LAN")
            footer: qsTr("Best effort; cannot wake from shutdown. Enable “Wake for network access” in System Settings on the other Mac. Ethernet is most reliable; Wi-Fi requires supported hardware or a Sleep Proxy.")

            SettingsSwitchRow {
                id: wakeSwitch
                name: "wakeOnLAN"
                key: "app.ferrovel.advanced.wakeOnLANEnabled"
                fallback: false
                title: qsTr("Wake paired Macs from sleep")
                caption: qsTr("Sends a network signal to wake a paired Mac before connecting to it.")
            }
            SettingsSwitchRow {
                name: "autoWake"
                key: "app.ferrovel.advanced.autoWakeEnabled"
                fallback: true
                controlEnabled: pane.wakeOnLAN
                title: qsTr("Wake them automatically")
                caption: qsTr("Wakes a paired Mac when this one wakes, when it drops off while you're working, and when you come back to your desk.")
            }
            Column {
                objectName: "wakeStatusList"
                visible: paneModel.peerRows.length > 0
                height: visible ? implicitHeight : 0
                width: parent ? parent.width : implicitWidth
                topPadding: 4
                bottomPadding: 8
                leftPadding: 14
                rightPadding: 14
                spacing: 8
                Text {
                    objectName: "wakeStatusHeading"
                    text: qsTr("Status (per paired peer):")
                    textFormat: Text.PlainText
                    font: Type.font(11, Font.DemiBold)
                    color: Brand.ink3
                }
                Repeater {
                    model: paneModel.peerRows
                    StatusRow {
                        width: parent ? parent.width - 28 : implicitWidth
                    }
                }
            }
        }

        SettingsSection {
            objectName: "meshSleepSection"
            header: qsTr("Mesh Sleep Sync")
            footer: qsTr("Any Mac in use keeps the others awake. When all are idle past the threshold, each Mac may sleep on its own. Idle sleep never sleeps another Mac; only Sleep Sync below does, and only on a Mac that allows it.")

            SettingsSwitchRow {
                id: meshSwitch
                name: "meshSleepSync"
                key: "app.ferrovel.advanced.meshSleepSyncEnabled"
                fallback: false
                title: qsTr("Keep paired Macs awake together")
                caption: qsTr("While any paired Mac is in use, the others stay awake too.")
            }
            SettingsRow {
                objectName: "idleThresholdRow"
                title: qsTr("Idle threshold")
                caption: qsTr("How long every Mac must be idle before each may sleep on its own.")
                MenuPicker {
                    id: thresholdMenu
                    objectName: "idleThresholdMenu"
                    enabled: pane.meshSync
                    opacity: enabled ? 1 : 0.4
                    model: [{"title": qsTr("5 minutes"), "value": 300},
                        {"title": qsTr("15 minutes"), "value": 900},
                        {"title": qsTr("30 minutes"), "value": 1800},
                        {"title": qsTr("1 hour"), "value": 3600}]
                    function selectedIndex() {
                        return count > 0 ? indexOfValue(Number(meshIdleThreshold.value)) : -1;
                    }
                    currentIndex: selectedIndex()
                    onActivated: {
                        meshIdleThreshold.value = currentValue;
                        currentIndex = Qt.binding(() => selectedIndex());
                    }
                    Accessible.name: qsTr("Idle threshold")
                }
            }
            SettingsSwitchRow {
                name: "meshDim"
                key: "app.ferrovel.advanced.meshDimWhenHeldAwake"
                fallback: false
                controlEnabled: pane.meshSync
                title: qsTr("Dim this Mac's display while it is kept awake for the mesh")
                caption: qsTr("Only while no one is using this Mac and no peer is controlling it. Brightness is restored automatically. Displays that don't support brightness control are unaffected.")
            }
            Item {
                objectName: "meshCardSlot"
                visible: pane.meshSync
                width: parent ? parent.width : implicitWidth
                implicitHeight: visible ? meshCard.implicitHeight + 4 : 0
                height: implicitHeight
                MeshSleepActionsCard {
                    id: meshCard
                    objectName: "meshSleepCard"
                    y: 4
                    width: parent.width
                    participants: pane.pairing ? pane.pairing.meshParticipants : []
                    forceAwake: pane.pairing ? pane.pairing.meshForceAwake : false
                    powerProblem: paneModel.powerControlProblem
                    expanded: pane.meshActionsExpanded
                    onExpandedChanged: pane.meshActionsExpanded = expanded
                    outerHorizontalPadding: 0
                    topPadding: 0
                    bottomPadding: 0
                    onToggleForceAwake: paneModel.toggleMeshForceAwake()
                    onAllowSleep: paneModel.allowMeshSleep()
                }
            }
        }

        SettingsSection {
            objectName: "lockSyncSection"
            header: qsTr("Lock Sync")
            footer: qsTr("Only a lock you make counts: Control-Command-Q, Lock Screen, Touch ID, or putting this Mac to sleep yourself (Apple menu ▸ Sleep, closing the lid). A screen saver, display sleep or idle sleep does not lock the others.")

            SettingsSwitchRow {
                id: lockSwitch
                name: "lockSync"
                key: "app.ferrovel.advanced.lockSyncEnabled"
                fallback: false
                title: qsTr("Lock the other Macs when this one locks")
                caption: qsTr("Locking this Mac yourself locks every connected Mac that lets it. Nothing is ever unlocked remotely.")
            }
            SettingsSwitchRow {
                id: lockIncomingSwitch
                name: "lockSyncIncoming"
                key: "app.ferrovel.advanced.lockSyncAllowIncoming"
                fallback: false
                title: qsTr("Let my other Macs lock this one")
                caption: qsTr("When one of your other Macs is locked on purpose, this Mac locks too. Only this Mac decides this; it never changes because another Mac did.")
            }
            Text {
                objectName: "lockUnavailable"
                visible: pane.lockWarningShown
                height: visible ? implicitHeight : 0
                text: qsTr("This Mac can’t be locked remotely")
                textFormat: Text.PlainText
                font: Type.font(11)
                color: Brand.ink3
            }
        }

        SettingsSection {
            objectName: "sleepSyncSection"
            header: qsTr("Sleep Sync")
            footer: qsTr("Only a sleep you choose counts: Apple menu ▸ Sleep or closing the lid while you are using the Mac. Waking is never synced; a sleeping Mac wakes the usual way.")

            SettingsSwitchRow {
                name: "sleepSync"
                key: "app.ferrovel.advanced.sleepSyncEnabled"
                fallback: false
                title: qsTr("Put my other Macs to sleep when this one sleeps")
                caption: qsTr("Putting this Mac to sleep yourself sleeps every connected Mac that lets it. Idle sleep never does.")
            }
            SettingsSwitchRow {
                name: "sleepSyncIncoming"
                key: "app.ferrovel.advanced.sleepSyncAllowIncoming"
                fallback: false
                title: qsTr("Let my other Macs put this one to sleep")
                caption: qsTr("When another of your Macs is put to sleep on purpose, this Mac sleeps too. It stays awake if you were using it to control that Mac. Only this Mac decides this.")
            }
        }
    }
}
