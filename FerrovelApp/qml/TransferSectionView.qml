import QtQuick

// The panel's transfers: the transfer center's rows while it has any, each row's cancel going to the
// center's handler when one is installed.
TransferRowsView {
    id: section

    property QtObject transferCenter: null

    rows: transferCenter ? transferCenter.rowItems : []
    cancel: function(peerID, operationID) {
        if (section.transferCenter)
            section.transferCenter.requestCancel(peerID, operationID);
    }
}
