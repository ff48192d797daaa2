import QtQuick
import Ferrovel.Design

// One capability of the welcome step: a symbol and a title above a detail of at most two lines,
// which always keeps the height of two. Takes the width and height it is given.
Rectangle {
    id: chip

    property string icon
    // Localisation keys, which are also the English texts.
    property string title
    property string detail

    readonly property real detailLineHeight: detailMetrics.lineSpacing + 1

    implicitWidth: Math.max(heading.implicitWidth, detailText.implicitWidth) + 20
    implicitHeight: heading.implicitHeight + 4 + detailText.height + 18
    radius: 9
    color: Brand.field
    border.width: 1
    border.color: Brand.line

    Column {
        x: 10
        y: 9
        width: chip.width - 20
        spacing: 4

        Row {
            id: heading
            spacing: 6
            Symbol {
                objectName: "capabilityIcon"
                anchors.verticalCenter: parent.verticalCenter
                name: chip.icon
                pointSize: 12
                color: Brand.brandInk
            }
            Text {
                objectName: "capabilityTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr(chip.title)
                textFormat: Text.PlainText
                font: Type.font(12, Font.DemiBold)
                color: Brand.ink
            }
        }

        Text {
            id: detailText
            objectName: "capabilityDetail"
            width: parent.width
            height: 2 * chip.detailLineHeight
            text: qsTr(chip.detail)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            lineHeightMode: Text.FixedHeight
            lineHeight: chip.detailLineHeight
            verticalAlignment: Text.AlignTop
            font: detailMetrics.font
            color: Brand.ink3
        }
    }

    FontMetrics {
        id: detailMetrics
        font: Type.font(10.5)
    }
}
