import QtQuick
import Ferrovel.Design

// Some of the system permissions Ferrovel needs are off: which ones, and (when `open` is given) the
// button that opens System Settings. Draws nothing at all, and takes no room, for an empty list.
Item {
    id: banner

    // The missing permissions' names, in the order they are shown.
    property var permissions: []
    // Called by "Open System Settings"; without it there is no button.
    property var open: null

    readonly property bool shown: permissions !== null && permissions !== undefined && permissions.length > 0
    readonly property bool hasOpen: typeof open === "function"

    visible: shown
    implicitWidth: shown ? card.implicitWidth : 0
    implicitHeight: shown ? card.implicitHeight : 0

    AmberNoticeCard {
        id: card
        objectName: "permissionNoticeCard"
        width: banner.width
        visible: banner.shown

        Column {
            width: card.contentWidth
            spacing: 6

            Row {
                spacing: 7
                Symbol {
                    objectName: "noticeSymbol"
                    anchors.verticalCenter: parent.verticalCenter
                    name: "exclamationmark.triangle.fill"
                    color: Brand.amber
                }
                Text {
                    objectName: "permissionNoticeTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Some permissions are off")
                    textFormat: Text.PlainText
                    font: Type.font(12, Font.DemiBold)
                    color: Brand.amberInk
                }
            }
            Text {
                objectName: "permissionNoticeBody"
                width: parent.width
                text: qsTr("Ferrovel needs %1. Turn them back on in System Settings, under Privacy & Security.")
                          .arg(banner.shown ? banner.permissions.join(", ") : "")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font: Type.font(11)
                color: Brand.ink2
            }
            Item {
                // The button sits 2 points lower than the column's spacing alone would put it.
                visible: banner.hasOpen
                width: openButton.implicitWidth
                height: openButton.implicitHeight + 2
                BrandPrimaryButton {
                    id: openButton
                    objectName: "openSystemSettingsButton"
                    y: 2
                    small: true
                    text: qsTr("Open System Settings")
                    onClicked: if (banner.hasOpen) banner.open()
                }
            }
        }
    }
}
