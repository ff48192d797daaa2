import QtQuick
import Ferrovel.Design

// The inviting phase: what the drag carries, with a count badge for two or more items.
Row {
    id: row
    property var route: ({})
    objectName: "routeRow"
    spacing: 8
    Accessible.role: Accessible.StaticText
    Accessible.name: route.accessibilityLabel || ""

    Item {
        width: 24; height: 24
        anchors.verticalCenter: parent.verticalCenter
        Symbol { anchors.centerIn: parent; name: row.route.symbol || ""; pointSize: 16; color: Brand.alpha(Brand.notchInk, 0.87) }
        Rectangle {
            objectName: "countBadge"
            visible: !!row.route.showsBadge
            x: parent.width - width + 6; y: -4
            height: 16; width: Math.max(16, countText.implicitWidth + 8)
            radius: height / 2
            color: Appearance.accent
            border.color: Brand.notchBody; border.width: 2
            Text {
                id: countText
                anchors.centerIn: parent
                text: String(row.route.count || 0)
                textFormat: Text.PlainText
                color: Brand.notchInk; font.pixelSize: 10; font.bold: true
            }
        }
    }
    Column {
        spacing: 4
        anchors.verticalCenter: parent.verticalCenter
        Text { objectName: "routeTitle"; text: row.route.title || ""; textFormat: Text.PlainText; color: Brand.notchInk; font.pixelSize: 12; font.weight: Font.DemiBold; maximumLineCount: 1; elide: Text.ElideRight }
        Text { text: qsTranslate("NotchDropView", "Drop to send"); textFormat: Text.PlainText; color: Brand.alpha(Brand.notchInk, 0.55); font.pixelSize: 10 }
    }
}
