import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// A pop-up menu of choices for a settings row. `model` lists the choices as {"title", "value"}. The
// open menu marks the row under the pointer (or the keyboard) with the palette's highlight behind
// the highlighted text colour, so the marked row stays as legible as the rest; the chosen one reads
// heavier.
ComboBox {
    id: picker

    textRole: "title"
    valueRole: "value"
    implicitContentWidthPolicy: ComboBox.WidestText
    font: Type.style("body")

    FocusRing {
        shown: picker.visualFocus
        cornerRadius: 3
    }

    delegate: ItemDelegate {
        id: row

        required property var modelData
        required property int index

        width: ListView.view.width
        text: modelData[picker.textRole]
        font.family: picker.font.family
        font.pointSize: picker.font.pointSize
        font.weight: picker.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: picker.highlightedIndex === index
        hoverEnabled: picker.hoverEnabled

        contentItem: Text {
            objectName: "menuPickerRowText"
            text: row.text
            textFormat: Text.PlainText
            font: row.font
            color: row.highlighted ? picker.palette.highlightedText : picker.palette.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            objectName: "menuPickerRowBackground"
            implicitHeight: 36
            color: row.highlighted ? picker.palette.highlight : "transparent"
        }
    }
}
