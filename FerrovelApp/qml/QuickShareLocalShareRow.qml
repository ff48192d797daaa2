import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design
import Ferrovel.App

// One folder this Mac shares: its image, its name, the permission pill, whether it is served, and
// the actions menu. It changes nothing itself: every action goes out through a signal, and the row
// changes only when its share comes back changed.
Item {
    id: row

    // {id, displayName, readOnly, active}
    property var share: ({})
    property string presentation: "settings"
    // Run after an action that closes the surrounding panel; null: none.
    property var dismiss: null

    readonly property bool active: share.active === true
    readonly property bool readOnly: share.readOnly !== false
    readonly property string displayName: share.displayName !== undefined ? String(share.displayName) : ""
    readonly property bool hovering: rowHover.hovered
    readonly property bool permissionHovering: pill.hovered
    readonly property alias removePrompt: removal
    readonly property alias actionsMenu: actionsMenu

    signal openOriginal()
    signal toggleShareActive()
    signal setReadOnly(bool readOnly)
    signal removeShare()

    objectName: "quickShareRow_" + (share.id !== undefined ? share.id : "")
    implicitWidth: layout.implicitWidth + 10
    implicitHeight: layout.implicitHeight + 8
    width: parent ? parent.width : implicitWidth

    readonly property string accessibleLabel: [row.displayName,
        row.readOnly ? qsTr("read only") : qsTr("read and write"),
        row.active ? qsTr("sharing") : qsTr("paused")].join(", ")

    Accessible.role: Accessible.ListItem
    Accessible.name: accessibleLabel

    function runDismiss() {
        if (typeof row.dismiss === "function")
            row.dismiss();
    }

    HoverHandler {
        id: rowHover
    }

    // A menu item with one of our symbols before its title.
    component SymbolMenuItem: MenuItem {
        id: item
        property string symbol
        property color tint: Brand.ink
        contentItem: Row {
            spacing: 8
            leftPadding: 4
            Symbol {
                objectName: item.objectName + "Symbol"
                anchors.verticalCenter: parent.verticalCenter
                name: item.symbol
                pointSize: 13
                color: item.tint
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: item.text
                textFormat: Text.PlainText
                font: item.font
                color: item.tint
            }
        }
    }

    Rectangle {
        objectName: "quickShareRowFill"
        anchors.fill: parent
        radius: 8
        color: row.hovering ? Brand.rowFill : "transparent"
    }

    QuickShareRemovePrompt {
        id: removal
        onConfirmed: {
            row.removeShare();
            row.runDismiss();
        }
    }
    ConfirmationHost {
        width: 0
        height: 0
        slot: removal.slot
    }

    TextMetrics {
        id: fullPillMetrics
        font: Type.font(10)
        text: row.readOnly ? qsTr("Read only") : qsTr("Read & write")
    }

    RowLayout {
        id: layout
        x: 6
        y: 4
        width: row.width - 10
        spacing: 8

        Symbol {
            objectName: "quickShareRowImage"
            Layout.preferredWidth: 16
            Layout.alignment: Qt.AlignVCenter
            name: row.active ? "folder.fill" : "folder"
            pointSize: 11
            color: row.active ? Brand.brandInk : Brand.ink3
        }

        // The name, a middle dot and the permission pill, from the leading edge; the name gives way.
        Item {
            id: nameLine
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 0
            implicitHeight: Math.max(nameText.implicitHeight, pill.implicitHeight)

            readonly property real spacing: 4
            // The pill's full form fits while the name keeps the room it needs, up to a short name.
            readonly property real fullPillWidth: fullPillMetrics.advanceWidth + (row.readOnly ? 11 : 0) + 8
            readonly property bool compactPill: width - dot.implicitWidth - fullPillWidth - 2 * spacing
                                                < Math.min(nameText.implicitWidth, 100)

            Text {
                id: nameText
                objectName: "quickShareRowName"
                anchors.verticalCenter: parent.verticalCenter
                // As wide as the name, or what the dot and the pill leave of the line.
                width: Math.max(0, Math.min(implicitWidth,
                                            nameLine.width - dot.implicitWidth - pill.implicitWidth - 2 * nameLine.spacing))
                text: row.displayName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Type.font(12, Font.Medium)
                color: Brand.ink
            }
            Text {
                id: dot
                anchors.verticalCenter: parent.verticalCenter
                x: nameText.width + nameLine.spacing
                text: "·"
                textFormat: Text.PlainText
                font: Type.font(10)
                color: Brand.alpha(Brand.ink3, 0.7)
            }
            AbstractButton {
                id: pill
                objectName: "quickSharePermission"
                anchors.verticalCenter: parent.verticalCenter
                x: dot.x + dot.implicitWidth + nameLine.spacing
                hoverEnabled: true
                padding: 0
                implicitWidth: pillRow.implicitWidth + 8
                implicitHeight: pillRow.implicitHeight + 2
                readonly property color tint: row.permissionHovering ? Brand.ink
                                                                     : row.hovering ? Brand.ink2 : Brand.ink3
                readonly property string shownText: nameLine.compactPill
                                                    ? (row.readOnly ? qsTr("RO") : qsTr("RW"))
                                                    : fullPillMetrics.text
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: row.readOnly ? qsTr("Read only — click to allow writing")
                                           : qsTr("Read & write — click to make read only")
                Accessible.name: qsTr("Permission")
                Accessible.description: row.readOnly ? qsTr("Allows writing to this folder")
                                                     : qsTr("Makes this folder read only")
                background: Rectangle {
                    radius: 4
                    color: row.permissionHovering ? Brand.rowFillHover : "transparent"
                }
                contentItem: Item {
                    Row {
                        id: pillRow
                        anchors.centerIn: parent
                        spacing: 3
                        Symbol {
                            objectName: "quickSharePermissionLock"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: row.readOnly
                            name: "lock.fill"
                            pointSize: 8
                            color: pill.tint
                        }
                        Text {
                            objectName: "quickSharePermissionText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: pill.shownText
                            textFormat: Text.PlainText
                            font: Type.font(10)
                            color: pill.tint
                        }
                    }
                }
                onClicked: row.setReadOnly(!row.readOnly)
            }
        }

        Row {
            id: statusRow
            objectName: "quickShareRowStatus"
            Layout.alignment: Qt.AlignVCenter
            spacing: 4
            Rectangle {
                objectName: "quickShareRowDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 3.5
                color: row.active ? Brand.green : Brand.ink3
            }
            Text {
                objectName: "quickShareRowPaused"
                anchors.verticalCenter: parent.verticalCenter
                visible: !row.active
                text: qsTr("Paused")
                textFormat: Text.PlainText
                font: Type.font(10, Font.DemiBold)
                color: Brand.ink3
            }
        }

        AbstractButton {
            id: actionsButton
            objectName: "quickShareRowActions"
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            opacity: row.hovering ? 1 : 0.72
            Accessible.name: qsTr("Share actions")
            background: Rectangle {
                radius: 6
                color: row.hovering ? Brand.rowFillHover : "transparent"
            }
            contentItem: Item {
                Symbol {
                    anchors.centerIn: parent
                    name: "ellipsis"
                    pointSize: 13
                    color: Brand.ink3
                }
            }
            onClicked: actionsMenu.popup(actionsButton, 0, actionsButton.height)

            Menu {
                id: actionsMenu
                objectName: "quickShareRowMenu"
                font: Type.style("body")
                // Opened inside the card, never into the panel's clear margin where nothing shows.
                margins: row.Surface.cardInset + 6
                SymbolMenuItem {
                    objectName: "quickShareMenuOpen"
                    text: qsTr("Open in Finder")
                    symbol: "folder"
                    onTriggered: {
                        row.openOriginal();
                        row.runDismiss();
                    }
                }
                SymbolMenuItem {
                    objectName: "quickShareMenuToggle"
                    text: row.active ? qsTr("Pause sharing") : qsTr("Resume sharing")
                    symbol: row.active ? "pause.circle" : "play.circle"
                    onTriggered: {
                        row.toggleShareActive();
                        row.runDismiss();
                    }
                }
                MenuSeparator {}
                SymbolMenuItem {
                    objectName: "quickShareMenuRemove"
                    text: qsTr("Remove share")
                    symbol: "trash"
                    tint: Brand.systemRed
                    onTriggered: removal.ask(String(row.share.id), row.displayName)
                }
            }
        }
    }
}
