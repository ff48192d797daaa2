import QtQuick
import Ferrovel.Design

// The "Offline" line above the first offline Mac of the jump switcher.
Item {
    implicitHeight: 22

    Text {
        objectName: "offlineGroupHeaderText"
        x: 11
        width: parent.width - 22
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Offline").toLocaleUpperCase()
        textFormat: Text.PlainText
        font: {
            const f = Type.font(10, Font.DemiBold);
            f.letterSpacing = 0.6;
            return f;
        }
        color: Brand.ink3
    }
}
