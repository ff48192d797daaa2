import QtQuick
import Ferrovel.Design

// The menu-bar panel's row for a waiting update: the version under "Update available", and what a
// click does ("Download now" or "Restart now") at the trailing end. Lit and clickable as a NavRow.
NavRow {
    id: control

    // {version, action: "downloadNow" or "restartNow"}.
    property var prompt: ({version: "", action: "downloadNow"})

    systemImage: "arrow.down.circle"
    title: qsTr("Update available")
    Accessible.name: title + ", " + actionText.text

    contentItem: Item {
        implicitWidth: 18 + 9 + texts.implicitWidth + 9 + actionText.implicitWidth
        implicitHeight: Math.max(18, texts.implicitHeight)

        Item {
            width: 18
            height: parent.height
            Symbol {
                objectName: "navRowSymbol"
                anchors.centerIn: parent
                name: "arrow.down.circle"
                pointSize: 15
                color: Brand.ink2
            }
        }
        Column {
            id: texts
            x: 18 + 9
            width: Math.max(0, actionText.x - 9 - x)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1
            Text {
                objectName: "updateRowTitle"
                width: parent.width
                text: control.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Type.font(12.5)
                color: Brand.ink
            }
            Text {
                objectName: "updateRowVersion"
                width: parent.width
                text: "v" + (control.prompt ? control.prompt.version : "")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Type.font(10.5)
                color: Brand.ink3
            }
        }
        Text {
            id: actionText
            objectName: "updateRowAction"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: control.prompt && control.prompt.action === "restartNow" ? qsTr("Restart now")
                                                                           : qsTr("Download now")
            textFormat: Text.PlainText
            font: Type.font(12.5)
            color: Brand.brandInk
        }
    }
}
