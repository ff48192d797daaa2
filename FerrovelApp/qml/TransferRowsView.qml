import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// The list of file transfers: one compact row per transfer with its direction, title, badge and,
// while it runs, its bar, byte counts, rate and cancel control. `rows` are the items that
// transferRowItem makes; `cancel` is called with a row's peer and operation number (as text), and a
// null `cancel` leaves the control doing nothing. No rows: nothing drawn, no room taken.
Column {
    id: view

    property var rows: []
    property var cancel: null

    readonly property bool hasRows: rows !== null && rows !== undefined && rows.length > 0

    visible: hasRows
    spacing: 6
    leftPadding: hasRows ? 12 : 0
    rightPadding: hasRows ? 12 : 0
    topPadding: hasRows ? 8 : 0
    bottomPadding: hasRows ? 8 : 0
    readonly property real rowWidth: Math.max(0, width - leftPadding - rightPadding)

    Repeater {
        model: view.hasRows ? view.rows : []

        delegate: Item {
            id: row
            objectName: "transferRow"
            required property var modelData
            readonly property bool active: modelData.active

            width: view.rowWidth
            height: 2 + Math.max(direction.height, body.height, cancelButton.visible ? cancelButton.height : 0) + 2

            Symbol {
                id: direction
                objectName: "transferDirection"
                anchors.verticalCenter: parent.verticalCenter
                name: row.modelData.up ? "arrow.up.circle.fill" : "arrow.down.circle.fill"
                pointSize: 14
                color: row.modelData.up ? Appearance.accent : Brand.green
            }

            Column {
                id: body
                x: direction.width + 8
                width: Math.max(0, (cancelButton.visible ? cancelButton.x - 8 : row.width) - x)
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Item {
                    width: parent.width
                    height: Math.max(title.implicitHeight, badge.height)

                    Text {
                        id: title
                        objectName: "transferTitle"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(0, badge.x - (badge.width > 0 ? 6 : 0))
                        text: row.modelData.title
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        font: Type.font(11, Font.Medium)
                        color: Brand.ink
                    }
                    Item {
                        id: badge
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: percent.visible ? percent.implicitWidth : badgeSymbol.visible ? badgeSymbol.width : 0
                        height: percent.visible ? percent.implicitHeight : badgeSymbol.visible ? badgeSymbol.height : 0

                        Text {
                            id: percent
                            objectName: "transferPercent"
                            visible: row.active && text !== ""
                            text: row.modelData.percent
                            textFormat: Text.PlainText
                            font: Type.font(10, Font.Normal, "monospaced")
                            color: Brand.secondary
                        }
                        Symbol {
                            id: badgeSymbol
                            objectName: "transferBadge"
                            visible: !row.active
                            name: row.modelData.badgeSymbol
                            pointSize: 11
                            color: row.modelData.badgeTone === "green" ? Brand.green
                                 : row.modelData.badgeTone === "orange" ? Brand.systemOrange
                                 : Brand.systemRed
                        }
                    }
                }

                // The bar: the share done with a total, a sweeping segment without one.
                Rectangle {
                    id: bar
                    objectName: "transferBar"
                    readonly property bool determinate: row.modelData.determinate
                    visible: row.active
                    width: parent.width
                    height: 4
                    radius: 2
                    color: Brand.alpha(Brand.ink, 0.12)
                    clip: true

                    Rectangle {
                        objectName: "transferBarFill"
                        visible: bar.determinate
                        width: parent.width * row.modelData.fraction
                        height: parent.height
                        radius: 2
                        color: Appearance.accent
                    }
                    Rectangle {
                        id: sweep
                        objectName: "transferBarBusy"
                        visible: !bar.determinate
                        width: parent.width * 0.3
                        height: parent.height
                        radius: 2
                        color: Appearance.accent
                        NumberAnimation on x {
                            running: bar.visible && !bar.determinate
                            loops: Animation.Infinite
                            from: -sweep.width
                            to: bar.width
                            duration: 1200
                        }
                    }
                }

                Item {
                    objectName: "transferDetail"
                    visible: row.active && (bytes.text !== "" || rate.text !== "")
                    width: parent.width
                    height: visible ? Math.max(bytes.implicitHeight, rate.implicitHeight) : 0

                    Text {
                        id: bytes
                        objectName: "transferBytes"
                        visible: text !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(0, rate.x - (rate.visible ? 4 : 0))
                        text: row.modelData.byteText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Type.font(9)
                        color: Brand.secondary
                    }
                    Text {
                        id: rate
                        objectName: "transferRate"
                        visible: text !== ""
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData.rateText
                        textFormat: Text.PlainText
                        font: Type.font(9, Font.Normal, "monospaced")
                        color: Brand.secondary
                    }
                }
            }

            T.AbstractButton {
                id: cancelButton
                objectName: "transferCancel"
                visible: row.active
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 12
                implicitHeight: 12
                focusPolicy: Qt.TabFocus
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Cancel")
                background: Item {
                    FocusRing {
                        shown: cancelButton.visualFocus
                        cornerRadius: width / 2
                    }
                }
                contentItem: Symbol {
                    name: "xmark.circle.fill"
                    pointSize: 12
                    color: Brand.secondary
                }
                onClicked: if (view.cancel) view.cancel(row.modelData.peerID, row.modelData.operationID)
            }
        }
    }
}
