import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// One Mac of the pairing section: its avatar with a status pip, its name and one line about it (its
// status, or where it is connected), then what the caller puts at the trailing end. The row lights
// up under the pointer; its main area is one accessible element and takes clicks only when
// `bodyTapEnabled`. Every text is shown as plain text.
Rectangle {
    id: row

    property string initials
    property string name
    property int statusKind: PairedStatusKind.Offline
    // Absent when undefined or null.
    property var networkLabel: null
    property bool networkShowsWiFiIcon: false
    property bool networkLabelIsPlaceholder: false
    property bool networkSubtitleMismatch: false
    property int tone: StatusTone.Offline
    property string statusText
    // A short reading after the network (the link latency); absent when undefined or null.
    property var accessory: null
    property color accessoryColor: Brand.ink3
    // The name of the Mac that introduced this one; absent when undefined or null.
    property var addedVia: null
    property bool bodyTapEnabled: false
    // The trailing content.
    default property alias trailing: trailingHolder.data

    property bool hovering: false

    signal bodyTapped()

    readonly property bool hasNetworkLabel: networkLabel !== null && networkLabel !== undefined
    readonly property bool hasAccessory: accessory !== null && accessory !== undefined
    readonly property var pip: PeerRowLook.pip(statusKind)
    readonly property string secondLine: PeerRowLook.secondLine(statusKind, networkLabel, accessory)
    readonly property color networkColor: Brand[PeerRowLook.networkColor(networkSubtitleMismatch,
                                                                         networkLabelIsPlaceholder)]
    readonly property string accessibleLabel: PeerRowLook.accessibilityLabel(name, statusKind)
    readonly property string toolTipText: addedVia !== null && addedVia !== undefined
                                          ? qsTr("Added via %1").arg(addedVia) : ""

    readonly property real trailingWidth: trailingHolder.childrenRect.width

    implicitWidth: 8 + mainArea.implicitWidth + (trailingWidth > 0 ? 8 + trailingWidth : 0) + 8
    implicitHeight: 8 + Math.max(mainArea.implicitHeight, trailingHolder.childrenRect.height) + 8
    radius: 9
    color: hovering ? Brand.rowFillHover : Brand.rowFill

    HoverHandler {
        onHoveredChanged: row.hovering = hovered
    }

    Item {
        id: mainArea
        objectName: "peerRowMain"
        x: 8
        y: 8
        width: Math.max(0, row.width - 16 - (row.trailingWidth > 0 ? 8 + row.trailingWidth : 0))
        height: row.height - 16
        implicitWidth: avatar.width + 10 + Math.max(nameText.implicitWidth, secondLineItem.implicitWidth)
        implicitHeight: Math.max(avatar.height, lines.implicitHeight)

        Accessible.role: Accessible.StaticText
        Accessible.name: row.accessibleLabel

        MouseArea {
            objectName: "peerRowBodyTap"
            anchors.fill: parent
            enabled: row.bodyTapEnabled
            onClicked: row.bodyTapped()
        }

        BrandAvatar {
            id: avatar
            objectName: "peerRowAvatar"
            initials: row.initials
            size: 28
            statusPip: row.pip.tone
            statusPipPulsing: row.pip.pulsing
            Accessible.ignored: true
        }

        Column {
            id: lines
            x: avatar.width + 10
            width: mainArea.width - x
            spacing: 3

            Text {
                id: nameText
                objectName: "peerRowName"
                width: parent.width
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font: Type.font(12.5, Font.DemiBold)
                color: Brand.ink
                Accessible.ignored: true
            }

            Item {
                id: secondLineItem
                objectName: "peerRowSecondLine"
                visible: row.secondLine !== "none"
                width: parent.width
                implicitWidth: row.secondLine === "status" ? statusLine.implicitWidth : linkLine.implicitWidth
                implicitHeight: row.secondLine === "status" ? statusLine.implicitHeight : linkLine.implicitHeight
                height: implicitHeight

                Text {
                    id: statusLine
                    objectName: "peerRowStatus"
                    visible: row.secondLine === "status"
                    width: parent.width
                    text: row.statusText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: Type.font(11)
                    color: Brand[PeerRowLook.statusTextColor(row.tone)]
                    Accessible.ignored: true
                }

                Row {
                    id: linkLine
                    objectName: "peerRowLink"
                    visible: row.secondLine === "link"
                    spacing: 5
                    Accessible.ignored: true

                    // What the network label leaves room for: the symbol, the separator and the
                    // accessory with their spacings.
                    readonly property real fixedWidth: (wifiIcon.visible ? wifiIcon.width + spacing : 0)
                        + (separator.visible ? separator.implicitWidth + spacing : 0)
                        + (accessoryText.visible ? accessoryText.implicitWidth : 0)

                    Symbol {
                        id: wifiIcon
                        objectName: "peerRowWiFi"
                        visible: row.hasNetworkLabel && row.networkShowsWiFiIcon
                        anchors.verticalCenter: parent.verticalCenter
                        name: "wifi"
                        pointSize: 11
                        color: row.networkColor
                    }
                    Text {
                        id: networkText
                        objectName: "peerRowNetwork"
                        visible: row.hasNetworkLabel
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(0, Math.min(implicitWidth, secondLineItem.width - linkLine.fixedWidth
                                                    - (separator.visible ? linkLine.spacing : 0)))
                        text: row.hasNetworkLabel ? row.networkLabel : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font: {
                            const f = Type.font(11);
                            f.italic = row.networkLabelIsPlaceholder;
                            return f;
                        }
                        color: row.networkColor
                    }
                    Text {
                        id: separator
                        objectName: "peerRowSeparator"
                        visible: row.hasNetworkLabel && row.hasAccessory
                        anchors.verticalCenter: parent.verticalCenter
                        text: "·"
                        textFormat: Text.PlainText
                        font: Type.font(10, Font.Medium)
                        color: Brand.ink3
                    }
                    Text {
                        id: accessoryText
                        objectName: "peerRowAccessory"
                        visible: row.hasAccessory
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.hasAccessory ? row.accessory : ""
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        font: Type.font(10, Font.Medium)
                        color: row.accessoryColor
                    }
                }
            }
        }
    }

    Item {
        id: trailingHolder
        objectName: "peerRowTrailing"
        x: row.width - 8 - width
        y: 8
        width: childrenRect.width
        height: childrenRect.height
    }

    // A tooltip of our own: the name of the introducing Mac is shown as plain text.
    ToolTip {
        id: tip
        objectName: "peerRowToolTip"
        visible: row.hovering && row.toolTipText.length > 0
        delay: 500
        text: row.toolTipText
        contentItem: Text {
            text: tip.text
            textFormat: Text.PlainText
            font: Type.font(11)
            color: Brand.ink
        }
    }
}
