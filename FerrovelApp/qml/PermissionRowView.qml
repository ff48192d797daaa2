import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// One permission: its symbol on a tile, its title and a sentence on where it stands, and the action
// that fits (a grant, the System Settings page, a relaunch) or the "Granted" label. As a card on its
// own background (onboarding) or as a bare form row (the settings form draws its own). Keeps no state:
// every press leaves through a signal. Give it a width; it is as tall as its content.
Item {
    id: row

    // A permission kind's raw text ("inputMonitoring") and a grant status's ("needsRelaunch").
    property string kind
    property string status
    // Whether the kind's System Settings page can be opened here.
    property bool deepLinkAvailable
    // "card" or "formRow".
    property string presentation: "card"

    signal openSettings()
    signal relaunch()
    signal grant()

    readonly property var model: PermissionRows.row(kind, status, deepLinkAvailable)
    readonly property bool card: presentation === "card"
    readonly property bool stacked: model.stacked === true
    readonly property real margin: card ? 12 : 0
    readonly property string accessoryKind: model.accessory || "none"

    implicitWidth: content.implicitWidth + 2 * margin
    implicitHeight: content.implicitHeight + 2 * margin

    Rectangle {
        objectName: "permissionCardBackground"
        anchors.fill: parent
        visible: row.card
        radius: 11
        color: Brand.field
        border.width: 1
        border.color: Brand.line
    }

    ColumnLayout {
        id: content
        x: row.margin
        y: row.margin
        width: row.width - 2 * row.margin
        spacing: 9

        RowLayout {
            Layout.fillWidth: true
            spacing: 11

            Rectangle {
                objectName: "permissionTile"
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                Layout.alignment: Qt.AlignVCenter
                radius: 7
                color: Brand.rowFill
                Symbol {
                    objectName: "permissionSymbol"
                    anchors.centerIn: parent
                    name: row.model.symbol || ""
                    pointSize: 14
                    color: Brand.ink2
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                Text {
                    objectName: "permissionTitle"
                    Layout.fillWidth: true
                    text: row.model.title || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    font: Type.font(13, Font.Medium)
                    color: Brand.ink
                }
                Text {
                    objectName: "permissionDetail"
                    Layout.fillWidth: true
                    text: row.model.detail || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    font: Type.font(11.5)
                    color: row.model.detailAmber ? Brand.amberInk : Brand.ink3
                }
            }

            Loader {
                objectName: "permissionInlineAccessory"
                active: !row.stacked
                // Nothing at all beside the texts when there is nothing to offer, not even the spacing.
                visible: active && row.accessoryKind !== "none"
                Layout.alignment: Qt.AlignVCenter
                sourceComponent: accessory
            }
        }

        // Under the texts, the buttons start where the title does: the tile's 28 and the 11 between.
        Loader {
            objectName: "permissionStackedAccessory"
            active: row.stacked
            visible: active
            Layout.leftMargin: 39
            sourceComponent: accessory
        }
    }

    Component {
        id: accessory

        Row {
            readonly property string kind: row.accessoryKind
            spacing: 8

            Row {
                objectName: "permissionGranted"
                visible: parent.kind === "grantedLabel"
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "checkmark.circle.fill"
                    pointSize: 11.5
                    color: Brand.greenInk
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Granted")
                    textFormat: Text.PlainText
                    font: Type.font(11.5, Font.DemiBold)
                    color: Brand.greenInk
                }
            }
            BrandPrimaryButton {
                objectName: "permissionGrantButton"
                visible: parent.kind === "grantWithOpenSettings" || parent.kind === "grant"
                anchors.verticalCenter: parent.verticalCenter
                small: true
                text: qsTr("Grant")
                onClicked: row.grant()
            }
            BrandSecondaryButton {
                objectName: "permissionSecondaryOpenButton"
                visible: parent.kind === "grantWithOpenSettings"
                anchors.verticalCenter: parent.verticalCenter
                small: true
                text: qsTr("Open System Settings")
                onClicked: row.openSettings()
            }
            BrandPrimaryButton {
                objectName: "permissionOpenButton"
                visible: parent.kind === "openSettings"
                anchors.verticalCenter: parent.verticalCenter
                small: true
                text: qsTr("Open System Settings")
                onClicked: row.openSettings()
            }
            BrandSecondaryButton {
                objectName: "permissionRelaunchButton"
                visible: parent.kind === "quitAndReopen"
                anchors.verticalCenter: parent.verticalCenter
                small: true
                text: qsTr("Quit & Reopen")
                onClicked: row.relaunch()
            }
        }
    }
}
