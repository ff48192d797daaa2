import QtQuick
import Ferrovel.Design

// The preparing phase: an indeterminate indicator and "Preparing…", with Cancel while busy.
Item {
    id: row
    property bool busy: false
    signal cancel()
    objectName: "preparingRow"
    Row {
        anchors.centerIn: parent
        spacing: 8
        NotchSpinner { size: 16; anchors.verticalCenter: parent.verticalCenter }
        Text { text: qsTranslate("NotchDropView", "Preparing…"); textFormat: Text.PlainText; color: Brand.notchInk; font.pixelSize: 13; anchors.verticalCenter: parent.verticalCenter }
    }
    NotchCancelButton {
        visible: row.busy
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        onClicked: row.cancel()
    }
}
