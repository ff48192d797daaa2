import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// The explanatory line under a settings row or section: footnote size, secondary colour, wrapping
// over as many lines as it needs across the whole width it is offered, from the leading edge.
Text {
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    // Mirrored with the layout, so a right-to-left caption starts at the right.
    horizontalAlignment: Text.AlignLeft
    font: Type.style("footnote")
    color: Brand.secondary
    Layout.fillWidth: true
}
