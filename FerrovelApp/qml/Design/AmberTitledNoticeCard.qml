import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// A titled notice on the amber card's look: a header of a symbol and a title over the items it is given, stacked 6
// apart. Give it a width; it is as tall as its content. Body items take Layout.fillWidth to wrap.
Rectangle {
    id: card

    // Shown as given.
    property string title
    property string symbol: "rectangle.on.rectangle.slash"
    default property alias content: column.data

    implicitWidth: column.implicitWidth + 22
    implicitHeight: column.implicitHeight + 22
    radius: 10
    color: Brand.alpha(Brand.amber, 0.12)
    border.width: 1
    border.color: Brand.alpha(Brand.amber, 0.34)

    ColumnLayout {
        id: column
        x: 11
        y: 11
        width: card.width - 22
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 7
            Symbol {
                objectName: "noticeSymbol"
                Layout.alignment: Qt.AlignVCenter
                name: card.symbol
                pointSize: 12.5
                color: Brand.amber
            }
            Text {
                objectName: "noticeTitle"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: card.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font: Type.font(12.5, Font.DemiBold)
                color: Brand.amberInk
            }
        }
    }
}
