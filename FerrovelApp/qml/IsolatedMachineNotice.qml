import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// Names the Macs whose screens touch no other screen, which the pointer therefore cannot reach. Give
// it a width; the sentence wraps onto as many lines as it needs.
Item {
    id: notice

    // The Macs' display names, shown as given.
    property var names: []

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        width: notice.width
        spacing: 6

        Symbol {
            objectName: "isolatedSymbol"
            // Centred on the sentence's first line, at the caption's size.
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: Math.max(0, (metrics.height - pointSize) / 2)
            name: "exclamationmark.triangle"
            pointSize: 10
            color: Brand.systemOrange
        }
        Text {
            id: sentence
            objectName: "isolatedSentence"
            Layout.fillWidth: true
            text: ReachabilityNotices.isolatedSentence(notice.names)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font: metrics.font
            color: Brand.systemOrange
        }
    }

    FontMetrics {
        id: metrics
        font: Type.style("caption")
    }
}
