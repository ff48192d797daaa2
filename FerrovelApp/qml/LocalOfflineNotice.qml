import QtQuick
import Ferrovel.Design

// This Mac is off the network: the title and body it is given, shown as they are.
Item {
    id: notice

    property string title
    property string body

    implicitWidth: card.implicitWidth + 16
    implicitHeight: card.implicitHeight

    AmberNoticeCard {
        id: card
        objectName: "localOfflineCard"
        x: 8
        width: notice.width - 16

        Column {
            width: card.contentWidth
            spacing: 6
            NoticeHeading {
                width: parent.width
                symbol: "wifi.slash"
                text: notice.title
            }
            NoticeBody {
                objectName: "noticeBody"
                width: parent.width
                text: notice.body
            }
        }
    }
}
