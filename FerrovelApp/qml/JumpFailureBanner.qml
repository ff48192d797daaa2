import QtQuick
import Ferrovel.Design

// A warning in the amber card: the message as it is given, wrapping under a warning icon that stays
// level with its first line.
AmberNoticeCard {
    id: card
    objectName: "jumpFailureCard"

    // Shown verbatim.
    property string message

    Item {
        width: card.contentWidth
        implicitHeight: Math.max(icon.height, messageText.implicitHeight)
        height: implicitHeight

        Symbol {
            id: icon
            objectName: "noticeSymbol"
            // Centred on the first line.
            y: Math.max(0, (metrics.height - height) / 2)
            name: "exclamationmark.triangle.fill"
            color: Brand.amber
        }
        FontMetrics {
            id: metrics
            font: messageText.font
        }
        Text {
            id: messageText
            objectName: "jumpFailureMessage"
            x: icon.width + 8
            width: parent.width - x
            text: card.message
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            font: Type.font(11.5, Font.Medium)
            color: Brand.ink
        }
    }
}
