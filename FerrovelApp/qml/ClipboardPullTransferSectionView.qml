import QtQuick

// The panel's clipboard pulls as transfer rows, with 4 points below them while pulls run. A row's
// cancel abandons that pull.
Column {
    id: section

    property QtObject progress: null
    readonly property var rows: progress ? progress.rowItems : []

    visible: rows.length > 0
    bottomPadding: rows.length > 0 ? 4 : 0

    TransferRowsView {
        objectName: "clipboardPullRows"
        width: section.width
        rows: section.rows
        cancel: function(peerID, operationID) {
            if (section.progress)
                section.progress.cancelRow(peerID, operationID);
        }
    }
}
