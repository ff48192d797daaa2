import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// The add button of a shares header: its image, and beside it its label when `iconOnly` is off and
// the label fits the width offered.
AbstractButton {
    id: button

    property string systemImage
    property string label
    property string accessibilityLabel
    property bool iconOnly: false
    // The width the header offers; the label shows only when image and label fit in it.
    property real offeredWidth: Infinity

    readonly property real fullWidth: image.implicitWidth + 4 + labelMetrics.advanceWidth + 10
    readonly property bool showsLabel: !iconOnly && fullWidth <= offeredWidth

    hoverEnabled: true
    padding: 0
    implicitWidth: face.implicitWidth + 10
    implicitHeight: face.implicitHeight + (iconOnly ? 8 : 4)

    Accessible.name: accessibilityLabel

    // Kept inside the card: the panel's window shows nothing beyond it.
    ToolTip {
        objectName: "headerActionToolTip"
        visible: button.hovered && button.accessibilityLabel.length > 0
        delay: 600
        text: button.accessibilityLabel
        margins: button.Surface.cardInset + 6
    }

    TextMetrics {
        id: labelMetrics
        font: Type.font(10, Font.Medium)
        text: button.label
    }

    background: Rectangle {
        radius: 5
        color: button.hovered ? Brand.alpha(Brand.brand, 0.1) : "transparent"
        FocusRing {
            shown: button.visualFocus
            cornerRadius: 5
        }
    }

    contentItem: Item {
        Row {
            id: face
            anchors.centerIn: parent
            spacing: 4
            Symbol {
                id: image
                objectName: "headerActionImage"
                anchors.verticalCenter: parent.verticalCenter
                name: button.systemImage
                pointSize: button.iconOnly ? 11.5 : 10
                color: Brand.brandInk
            }
            Text {
                objectName: "headerActionLabel"
                anchors.verticalCenter: parent.verticalCenter
                visible: button.showsLabel
                text: button.label
                textFormat: Text.PlainText
                font: labelMetrics.font
                color: Brand.brandInk
            }
        }
    }
}
