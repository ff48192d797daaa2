import QtQuick
import Ferrovel.Design

// The choosing phase: one cell per target (single, a row of tiles, a grid or a list with "All" on a
// row of its own under a separator). Says when a cell or a row moves; cells() lists the cells in view
// order.
Column {
    id: picker
    // The chooser's plan: its style and its rows of cells (notchDropViewProperties).
    property var chooser: ({ style: "none" })
    property bool reduceMotion: false
    signal layoutChanged()

    readonly property string style: picker.chooser.style || "none"
    readonly property bool list: style === "list"
    objectName: "chooser"
    spacing: list ? 2 : 8

    function cells() {
        const found = [];
        for (let i = 0; i < rowRepeater.count; ++i) {
            const row = rowRepeater.itemAt(i);
            for (let j = 0; row && j < row.tiles.count; ++j) {
                const cell = row.tiles.itemAt(j);
                if (cell)
                    found.push(cell);
            }
        }
        return found;
    }
    onXChanged: layoutChanged()
    onYChanged: layoutChanged()

    Repeater {
        id: rowRepeater
        model: picker.style === "none" ? [] : (picker.chooser.rows || [])
        Column {
            id: rowColumn
            readonly property var cells: modelData
            readonly property bool allRow: picker.list && cells.length === 1 && cells[0].key === "all"
            anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
            spacing: 0
            property alias tiles: cellRepeater
            onXChanged: picker.layoutChanged()
            onYChanged: picker.layoutChanged()
            Item {
                objectName: "separator"
                visible: rowColumn.allRow
                width: rowColumn.cells.length ? rowColumn.cells[0].width : 0
                height: visible ? 12 : 0
                Rectangle { y: 5.5; width: parent.width; height: 1; color: Brand.alpha(Brand.notchInk, 0.10) }
            }
            Row {
                spacing: picker.list ? 14 : 8
                Repeater {
                    id: cellRepeater
                    model: rowColumn.cells
                    NotchTargetCell {
                        cell: modelData
                        style: picker.style
                        reduceMotion: picker.reduceMotion
                        onMoved: picker.layoutChanged()
                    }
                }
            }
        }
    }
}
