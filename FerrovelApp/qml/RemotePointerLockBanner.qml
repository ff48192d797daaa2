import QtQuick
import Ferrovel.Design

// Another Mac holds the pointer locked on this one: it is named, and only it can let go; there is no
// button here. Read out as one element.
AmberNoticeCard {
    id: card
    objectName: "remotePointerLockCard"

    // The holding Mac's name, shown as it is.
    property string controllerName

    readonly property string headline: qsTr("Pointer held here by %1").arg(controllerName)
    readonly property string hint: qsTr("Unlock it from %1").arg(controllerName)

    Accessible.role: Accessible.Grouping
    Accessible.name: headline + ". " + hint

    Item {
        width: card.contentWidth
        implicitHeight: Math.max(icon.height, texts.implicitHeight)
        height: implicitHeight

        Symbol {
            id: icon
            objectName: "noticeSymbol"
            anchors.verticalCenter: parent.verticalCenter
            name: "lock.fill"
            color: Brand.amber
        }
        Column {
            id: texts
            x: icon.width + 8
            // The spacer of at least 4 at the end.
            width: Math.max(0, parent.width - 4 - x)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1
            Text {
                objectName: "remotePointerLockHeadline"
                width: parent.width
                text: card.headline
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                font: Type.font(11.5, Font.DemiBold)
                color: Brand.ink
                Accessible.ignored: true
            }
            Text {
                objectName: "remotePointerLockHint"
                width: parent.width
                text: card.hint
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                font: Type.font(11)
                color: Brand.ink2
                Accessible.ignored: true
            }
        }
    }
}
