import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// One row of a settings section: a title with an optional caption under it, and a trailing control.
// Rows after the first draw a divider above them.
Item {
    id: row

    property string title
    property string caption
    default property alias trailing: trailingHolder.data

    readonly property bool firstInSection: !parent || parent.children[0] === row

    width: parent ? parent.width : implicitWidth
    implicitWidth: layout.implicitWidth + 28
    implicitHeight: layout.implicitHeight + 20

    Rectangle {
        objectName: "rowDivider"
        visible: !row.firstInSection
        x: 14
        width: row.width - 28
        height: 1
        color: Brand.line2
    }

    RowLayout {
        id: layout
        x: 14
        y: 10
        width: row.width - 28
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font: Type.style("body")
                color: Brand.ink
            }
            SettingsCaption {
                objectName: "rowCaption"
                Layout.fillWidth: true
                visible: row.caption.length > 0
                text: row.caption
            }
        }

        Item {
            id: trailingHolder
            objectName: "rowTrailing"
            // Without a control the title and caption take the whole row.
            visible: children.length > 0
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }
}
