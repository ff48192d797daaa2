import QtQuick
import Ferrovel.Design

// A paired Mac is online but has no live session: what to check, in three hints.
Item {
    id: notice

    property string peerName

    implicitWidth: card.implicitWidth + 16
    implicitHeight: card.implicitHeight

    AmberNoticeCard {
        id: card
        objectName: "connectionTroubleCard"
        x: 8
        width: notice.width - 16

        Column {
            width: card.contentWidth
            spacing: 6
            NoticeHeading {
                width: parent.width
                symbol: "wifi.exclamationmark"
                text: qsTr("Can't connect to %1").arg(notice.peerName)
            }
            NoticeBody {
                objectName: "noticeBody"
                width: parent.width
                text: qsTr("%1 is online but there's no live session. Check these — if none apply, the other Mac "
                           + "may have turned the connection off (press its ⟳ to reconnect):").arg(notice.peerName)
            }
            Column {
                objectName: "noticeHints"
                width: parent.width
                spacing: 4
                Repeater {
                    model: [
                        qsTr("Allow Ferrovel in each Mac's Firewall (System Settings ▸ Network ▸ Firewall ▸ Options)."),
                        qsTr("Put both Macs on the same Wi-Fi / network."),
                        qsTr("Turn off AP / client isolation on the router (common on guest & office Wi-Fi).")
                    ]
                    delegate: Item {
                        required property string modelData
                        width: parent.width
                        implicitHeight: Math.max(bullet.implicitHeight, hint.implicitHeight)
                        height: implicitHeight
                        Text {
                            id: bullet
                            text: "•"
                            textFormat: Text.PlainText
                            font: Type.font(11.5)
                            color: Brand.ink
                        }
                        NoticeBody {
                            id: hint
                            objectName: "noticeHint"
                            x: bullet.implicitWidth + 6
                            width: parent.width - x
                            text: modelData
                        }
                    }
                }
            }
        }
    }
}
