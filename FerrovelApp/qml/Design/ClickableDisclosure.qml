import QtQuick
import QtQuick.Templates as T
import Ferrovel.Design

// A disclosure whose whole header row toggles it; its content shows only while expanded.
Column {
    id: disclosure

    property string label
    property bool expanded: false
    default property alias content: holder.data

    T.AbstractButton {
        id: header
        objectName: "disclosureHeader"
        width: disclosure.width
        implicitWidth: headerRow.implicitWidth
        implicitHeight: headerRow.implicitHeight
        onClicked: disclosure.expanded = !disclosure.expanded

        Accessible.name: disclosure.label

        contentItem: Item {}
        FocusRing {
            shown: header.visualFocus
            cornerRadius: 4
        }
        Row {
            id: headerRow
            spacing: 6
            Item {
                width: 12
                height: chevron.height
                anchors.verticalCenter: parent.verticalCenter
                Symbol {
                    id: chevron
                    objectName: "disclosureChevron"
                    anchors.centerIn: parent
                    name: disclosure.expanded ? "chevron.down" : "chevron.right"
                    pointSize: 10
                    color: Brand.secondary
                }
            }
            Text {
                objectName: "disclosureLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: disclosure.label
                textFormat: Text.PlainText
                font: Type.style("body")
                color: Brand.primary
            }
        }
    }

    Item {
        objectName: "disclosureContent"
        visible: disclosure.expanded
        width: disclosure.width
        implicitWidth: holder.childrenRect.width + 18
        implicitHeight: visible ? holder.childrenRect.height + 8 : 0
        height: implicitHeight
        Item {
            id: holder
            x: 18
            y: 8
            width: parent.width - 18
        }
    }
}
