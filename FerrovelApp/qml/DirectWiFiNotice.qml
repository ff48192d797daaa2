import QtQuick
import Ferrovel.Design

// A discovered Mac is seen over direct Wi-Fi only and cannot be reached on this network. It sits in
// the list of available Macs, which gives it its inset.
AmberNoticeCard {
    id: card
    objectName: "directWiFiCard"
    inset: 9
    radius: 9

    Item {
        width: card.contentWidth
        implicitHeight: Math.max(icon.height, body.implicitHeight)
        height: implicitHeight
        Symbol {
            id: icon
            objectName: "noticeSymbol"
            name: "wifi.exclamationmark"
            pointSize: 13
            color: Brand.amber
        }
        NoticeBody {
            id: body
            objectName: "noticeBody"
            x: icon.width + 6
            width: parent.width - x
            text: qsTr("Found over direct Wi-Fi, but not reachable on your network — Ferrovel can see it without "
                       + "being able to connect. Put both Macs on the same Wi-Fi (a second router or a guest network "
                       + "puts them on different ones).")
        }
    }
}
