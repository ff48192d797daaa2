import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// A paired Mac is neither seen nor answering at its last address. The dismiss button only reports
// the press: the card goes when its caller stops showing it.
Item {
    id: notice

    property string peerName

    signal dismiss()

    implicitWidth: card.implicitWidth + 16
    implicitHeight: card.implicitHeight

    AmberNoticeCard {
        id: card
        objectName: "unreachableCard"
        x: 8
        width: notice.width - 16

        Column {
            width: card.contentWidth
            spacing: 6
            NoticeHeading {
                width: parent.width
                symbol: "wifi.exclamationmark"
                text: qsTr("Can't reach %1").arg(notice.peerName)

                T.AbstractButton {
                    id: dismissButton
                    objectName: "unreachableDismiss"
                    implicitWidth: 16
                    implicitHeight: 16
                    focusPolicy: Qt.TabFocus
                    onClicked: notice.dismiss()
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTr("Dismiss")
                    background: Item {
                        FocusRing {
                            shown: dismissButton.visualFocus
                            cornerRadius: width / 2
                        }
                    }
                    contentItem: Item {
                        Symbol {
                            anchors.centerIn: parent
                            name: "xmark"
                            pointSize: 10
                            color: Brand.amber
                        }
                    }
                }
            }
            NoticeBody {
                objectName: "noticeBody"
                width: parent.width
                text: qsTr("%1 isn't showing up on this network and didn't answer at its last address. It may be on "
                           + "a different Wi-Fi or router, or switched off. Put both Macs on the same network and it "
                           + "will connect by itself.").arg(notice.peerName)
            }
        }
    }
}
