import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// The grouped form every settings pane is built in: its sections stacked, scrolling when taller than
// the window. The window's background shows through.
ScrollView {
    id: form

    default property alias sections: column.data
    property real sectionSpacing: 18

    contentWidth: availableWidth
    clip: true

    // The Basic style's controls inside draw with the palette.
    palette.window: Brand.line2
    palette.windowText: Brand.ink
    palette.base: Brand.card
    palette.text: Brand.ink
    palette.button: Brand.field
    palette.buttonText: Brand.ink
    palette.light: Brand.card
    palette.midlight: Brand.line2
    palette.mid: Brand.line
    palette.dark: Appearance.accent
    palette.highlight: Appearance.accent
    palette.highlightedText: Brand.selInk

    Column {
        id: column
        width: form.availableWidth
        spacing: form.sectionSpacing
        topPadding: 20
        bottomPadding: 20
        leftPadding: 20
        rightPadding: 20
    }
}
