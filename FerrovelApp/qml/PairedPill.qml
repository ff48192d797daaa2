import QtQuick
import Ferrovel.Design

// How many Macs are paired, on a green capsule: a dot and "1 Mac paired" or "3 Macs paired".
Item {
    id: pill

    property int count: 0

    implicitWidth: row.implicitWidth + 2 * 11
    implicitHeight: row.implicitHeight + 2 * 5

    OnboardingWindowModel { id: texts }

    Rectangle {
        objectName: "pairedPillCapsule"
        anchors.fill: parent
        radius: height / 2
        color: Brand.alpha(Brand.green, 0.12)
        border.width: 1
        border.color: Brand.alpha(Brand.green, 0.3)
    }

    Row {
        id: row
        x: 11
        y: 5
        spacing: 7
        Rectangle {
            objectName: "pairedPillDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: Brand.green
        }
        Text {
            objectName: "pairedPillText"
            anchors.verticalCenter: parent.verticalCenter
            text: texts.pillText(pill.count)
            textFormat: Text.PlainText
            font: Type.font(12, Font.DemiBold)
            color: Brand.greenInk
        }
    }
}
