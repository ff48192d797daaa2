import QtQuick
import Ferrovel.Design

// A paired Mac cannot be trusted or reached as it should be: the headline, what it means (wrapping,
// never widening the card) and the one button that leads to the fix.
AmberNoticeCard {
    id: card
    objectName: "trustTroubleCard"

    // {machineID, name, cause, title, detail, actionTitle}, as the panel model gives it.
    property var notice: null

    signal resolve()

    readonly property string title: notice ? notice.title : ""
    readonly property string detail: notice ? notice.detail : ""
    readonly property string actionTitle: notice && notice.actionTitle ? notice.actionTitle : ""

    Column {
        width: card.contentWidth
        spacing: 6

        Item {
            width: parent.width
            implicitHeight: Math.max(icon.height, headline.implicitHeight)
            height: implicitHeight
            Symbol {
                id: icon
                objectName: "noticeSymbol"
                anchors.verticalCenter: parent.verticalCenter
                name: "lock.trianglebadge.exclamationmark"
                color: Brand.amber
            }
            Text {
                id: headline
                objectName: "trustTroubleTitle"
                x: icon.width + 7
                width: parent.width - x
                anchors.verticalCenter: parent.verticalCenter
                text: card.title
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                font: Type.font(12.5, Font.DemiBold)
                color: Brand.amberInk
            }
        }
        Text {
            objectName: "trustTroubleDetail"
            width: parent.width
            text: card.detail
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            font: Type.font(11.5)
            color: Brand.ink
        }
        Item {
            visible: card.actionTitle.length > 0
            width: resolveButton.implicitWidth
            height: resolveButton.implicitHeight + 2
            BrandPrimaryButton {
                id: resolveButton
                objectName: "trustTroubleButton"
                y: 2
                small: true
                text: card.actionTitle
                onClicked: card.resolve()
            }
        }
    }
}
