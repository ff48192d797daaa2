import QtQuick
import Ferrovel.Design

// One chooser target: its glyph and title on a highlight that shows the accent at 0.28 while the
// drag hovers it. Says when it moves, so that the panel collects the cells' frames again.
Item {
    id: tile
    // The cell: key, title, glyph, hovered, width, height and accessibilityLabel.
    property var cell: ({})
    property string style: "row"
    property bool reduceMotion: false
    signal moved()

    readonly property bool hovered: !!tile.cell.hovered
    readonly property bool grid: style === "grid"
    readonly property real highlightOpacity: hovered ? 0.28 : 0
    // The highlight follows the hover with a 0.35 s critically damped spring, or a 0.12 s ease in and
    // out under reduced motion: one value per curve, the highlight reads the current one.
    property real springOpacity: highlightOpacity
    property real easedOpacity: highlightOpacity
    Behavior on springOpacity { enabled: !tile.reduceMotion; SpringAnimation { spring: 7.5; damping: 1.0; epsilon: 0.005 } }
    Behavior on easedOpacity { enabled: tile.reduceMotion; NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }

    objectName: "cell:" + key
    width: tile.cell.width || 0
    height: tile.cell.height || 0
    Accessible.role: Accessible.Button
    Accessible.name: tile.cell.accessibilityLabel || ""
    Accessible.description: qsTranslate("NotchDropView", "Drop to send")
    Accessible.selected: hovered

    readonly property string key: tile.cell.key || ""
    // The cell's frame in `space`.
    function frameIn(space) {
        const p = mapToItem(space, 0, 0);
        return Qt.rect(p.x, p.y, width, height);
    }
    onXChanged: moved()
    onYChanged: moved()
    onWidthChanged: moved()
    onHeightChanged: moved()
    onVisibleChanged: moved()

    Rectangle {
        objectName: "highlight"
        anchors.fill: parent
        radius: 12
        color: Appearance.accent
        opacity: tile.reduceMotion ? tile.easedOpacity : tile.springOpacity
    }
    Row {
        visible: !tile.grid
        anchors.verticalCenter: parent.verticalCenter
        x: tile.style === "single" ? 16 : (tile.style === "list" ? 10 : 12)
        width: parent.width - 2 * x
        spacing: 8
        Item {
            width: 20; height: 20
            anchors.verticalCenter: parent.verticalCenter
            Symbol { anchors.centerIn: parent; name: tile.cell.glyph || ""; pointSize: 13; color: Brand.notchInk }
        }
        Text {
            objectName: "cellTitle"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 28
            text: tile.cell.title || ""
            textFormat: Text.PlainText
            color: Brand.notchInk; font.pixelSize: 13
            wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideMiddle
        }
    }
    Column {
        visible: tile.grid
        anchors.centerIn: parent
        width: parent.width - 16
        spacing: 6
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: tile.cell.glyph || ""; pointSize: 20; color: Brand.notchInk }
        Text {
            objectName: "cellTitle"
            width: parent.width
            text: tile.cell.title || ""
            textFormat: Text.PlainText
            color: Brand.notchInk; font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideMiddle
        }
    }
}
