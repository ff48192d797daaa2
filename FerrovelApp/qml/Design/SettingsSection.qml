import QtQuick
import Ferrovel.Design

// One group of a settings form: an optional header, its rows on a card, an optional footer.
Column {
    id: section

    property string header
    property string footer
    default property alias rows: rowColumn.data

    width: parent ? parent.width - parent.leftPadding - parent.rightPadding : implicitWidth
    spacing: 6

    Text {
        objectName: "sectionHeader"
        visible: section.header.length > 0
        leftPadding: 4
        text: section.header
        textFormat: Text.PlainText
        font: Type.style("headline")
        color: Brand.ink
    }

    Rectangle {
        objectName: "sectionCard"
        width: section.width
        height: rowColumn.implicitHeight
        radius: 8
        color: Brand.card
        border.width: 1
        border.color: Brand.line

        Column {
            id: rowColumn
            width: parent.width
        }
    }

    SettingsCaption {
        objectName: "sectionFooter"
        visible: section.footer.length > 0
        width: section.width
        leftPadding: 4
        rightPadding: 4
        text: section.footer
    }
}
