import QtQuick
import Ferrovel.Design

// One chooser target: its glyph and title on a highlight that shows the accent at 0.28 while the
// drag hovers it. Reports its frame in `frameSpace` whenever it changes.
Item {
    id: cell
    property var cell: ({})
    property string style: "row"
    property bool reduceMotion: false
    property Item frameSpace
    signal frameReported(string key, rect frame)

    readonly property bool hovered: !!cell.hovered
    readonly property bool grid: style === "grid"
    objectName: "cell:" + (cell.key || "")
    width: cell.width || 0
    height: cell.height || 0
    Accessible.role: Accessible.Button
    Accessible.name: cell.accessibilityLabel || ""
    Accessible.description: qsTranslate("NotchDropView", "Drop to send")
    Accessible.selected: hovered

    function report() {
        if (!frameSpace || !visible || width <= 0)
            return;
        const p = mapToItem(frameSpace, 0, 0);
        frameReported(cell.key || "", Qt.rect(p.x, p.y, width, height));
    }
    onXChanged: report()
    onYChanged: report()
    onWidthChanged: report()
    onHeightChanged: report()
    onVisibleChanged: report()
    Component.onCompleted: Qt.callLater(report)

    Rectangle {
        objectName: "highlight"
        anchors.fill: parent
        radius: 12
        color: Appearance.accent
        opacity: cell.hovered ? 0.28 : 0
        Behavior on opacity {
            enabled: true
            NumberAnimation { duration: cell.reduceMotion ? 120 : 350; easing.type: Easing.InOutQuad }
        }
    }
    Row {
        visible: !cell.grid
        anchors.verticalCenter: parent.verticalCenter
        x: cell.style === "single" ? 16 : (cell.style === "list" ? 10 : 12)
        width: parent.width - 2 * x
        spacing: 8
        Item {
            width: 20; height: 20
            anchors.verticalCenter: parent.verticalCenter
            Symbol { anchors.centerIn: parent; name: cell.cell.glyph || ""; pointSize: 13; color: "white" }
        }
        Text {
            objectName: "cellTitle"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 28
            text: cell.cell.title || ""
            textFormat: Text.PlainText
            color: "white"; font.pixelSize: 13
            wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideMiddle
        }
    }
    Column {
        visible: cell.grid
        anchors.centerIn: parent
        width: parent.width - 16
        spacing: 6
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: cell.cell.glyph || ""; pointSize: 20; color: "white" }
        Text {
            objectName: "cellTitle"
            width: parent.width
            text: cell.cell.title || ""
            textFormat: Text.PlainText
            color: "white"; font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideMiddle
        }
    }
}
