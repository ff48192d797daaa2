import QtQuick
import Ferrovel.Design

// The heading of a connection notice: an amber symbol and an amber title, with room at the end for
// a button (`trailing`).
Item {
    id: heading

    property string symbol
    property string text
    default property alias trailing: trailingHolder.data

    implicitWidth: icon.width + 7 + title.implicitWidth
                   + (trailingHolder.childrenRect.width > 0 ? 7 + trailingHolder.childrenRect.width : 0)
    implicitHeight: Math.max(icon.height, title.implicitHeight, trailingHolder.childrenRect.height)

    Symbol {
        id: icon
        objectName: "noticeSymbol"
        anchors.verticalCenter: parent.verticalCenter
        name: heading.symbol
        pointSize: 13
        color: Brand.amber
    }
    Text {
        id: title
        objectName: "noticeHeading"
        x: icon.width + 7
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, heading.width - x
                        - (trailingHolder.childrenRect.width > 0 ? 7 + trailingHolder.childrenRect.width : 0))
        text: heading.text
        textFormat: Text.PlainText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        font: Type.font(12.5, Font.DemiBold)
        color: Brand.amberInk
    }
    Item {
        id: trailingHolder
        x: heading.width - width
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}
