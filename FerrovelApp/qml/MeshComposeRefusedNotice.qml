import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// Why the shared arrangement cannot be used now, with the central model's message. Give it a width;
// the message wraps onto as many lines as it needs.
AmberTitledNoticeCard {
    id: notice

    // Shown as given.
    property string message

    title: qsTr("The shared arrangement can't be used right now")

    Text {
        objectName: "composeRefusedMessage"
        Layout.fillWidth: true
        text: notice.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        font: Type.font(11.5)
        color: Brand.ink
    }
}
