import QtQuick
import Ferrovel.Design

// The sending and receiving phases: one 28-point row per send or arriving item, scrolling within 284
// points when there are more than three, with Cancel at the top right while busy.
Item {
    id: rows
    property var rows: []
    property bool incoming: false
    property bool busy: false
    signal cancel()

    Flickable {
        id: scroller
        objectName: "progressScroller"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.rightMargin: rows.busy ? 24 : 0
        height: Math.min(column.implicitHeight, rows.rows.length > 3 ? 284 : column.implicitHeight)
        contentHeight: column.implicitHeight
        interactive: rows.rows.length > 3
        clip: rows.rows.length > 3
        Column {
            id: column
            width: scroller.width
            spacing: 12
            Repeater {
                model: rows.rows
                Item {
                    objectName: "progressRow"
                    width: column.width
                    height: 28
                    readonly property var row: modelData
                    readonly property bool showsBar: rows.incoming ? !!row.showsBar : true
                    readonly property bool determinate: rows.incoming ? !!row.showsBar : !!row.determinate
                    Accessible.role: Accessible.StaticText
                    Accessible.name: row.accessibilityLabel || ""
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 3.5
                        name: rows.incoming ? "arrow.down.circle" : (row.symbol || "")
                        pointSize: 13
                        color: Brand.alpha(Brand.notchInk, 0.86)
                    }
                    Text {
                        id: nameText
                        objectName: "rowName"
                        x: 28
                        anchors.verticalCenter: parent.verticalCenter
                        width: showsBar ? Math.max(44, Math.min(implicitWidth, parent.width * 0.4)) : parent.width - 28
                        text: row.name || ""
                        textFormat: Text.PlainText
                        color: Brand.notchInk; font.pixelSize: 13; font.weight: Font.Medium
                        maximumLineCount: 1
                        elide: rows.incoming ? Text.ElideMiddle : Text.ElideRight
                    }
                    Item {
                        visible: showsBar
                        anchors.left: nameText.right; anchors.leftMargin: 8
                        anchors.right: percentText.left; anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        height: 6
                        Rectangle { anchors.fill: parent; radius: 3; color: Brand.alpha(Brand.notchInk, 0.18) }
                        Rectangle {
                            objectName: "bar"
                            visible: determinate
                            radius: 3; height: parent.height
                            width: parent.width * (rows.incoming ? row.fraction : (row.total > 0 ? Math.min(row.done / row.total, 1) : 0))
                            color: Appearance.accent
                        }
                        NotchSpinner { objectName: "indeterminate"; visible: !determinate; size: 14; anchors.centerIn: parent }
                    }
                    Text {
                        id: percentText
                        objectName: "percent"
                        visible: showsBar
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: 40
                        horizontalAlignment: Text.AlignRight
                        text: row.percent || ""
                        textFormat: Text.PlainText
                        color: Brand.alpha(Brand.notchInk, 0.55); font.pixelSize: 11
                    }
                }
            }
        }
    }
    NotchCancelButton {
        visible: rows.busy
        x: parent.width - width + 6; y: 4
        onClicked: rows.cancel()
    }
}
