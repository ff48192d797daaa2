import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// One step of a walk-through: an icon tile, a title with an optional subtitle, and a trailing
// control kept at its own size.
RowLayout {
    id: step

    property string systemImage
    property string title
    property string subtitle
    default property alias trailing: trailingHolder.data

    spacing: 11

    Rectangle {
        objectName: "stepTile"
        Layout.preferredWidth: 28
        Layout.preferredHeight: 28
        Layout.alignment: Qt.AlignVCenter
        radius: 7
        color: Brand.rowFill
        Accessible.ignored: true
        Symbol {
            anchors.centerIn: parent
            name: step.systemImage
            pointSize: 14
            color: Brand.ink2
        }
    }

    ColumnLayout {
        objectName: "stepText"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        spacing: 2
        Text {
            objectName: "stepTitle"
            Layout.fillWidth: true
            text: step.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font: Type.font(13, Font.Medium)
            color: Brand.ink
        }
        Text {
            objectName: "stepSubtitle"
            // Read out as the row's caption (it may carry why a step failed).
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
            Layout.fillWidth: true
            visible: step.subtitle.length > 0
            text: step.subtitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font: Type.font(11.5)
            color: Brand.ink3
        }
    }

    Item {
        id: trailingHolder
        objectName: "stepTrailing"
        Layout.alignment: Qt.AlignVCenter
        Layout.preferredWidth: childrenRect.width
        Layout.preferredHeight: childrenRect.height
        Layout.minimumWidth: childrenRect.width
    }
}
