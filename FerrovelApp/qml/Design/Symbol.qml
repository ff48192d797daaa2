import QtQuick
import Ferrovel.Design

// One of our own symbol glyphs, drawn on a 24-unit grid scaled to `pointSize`, in the frame that
// first shows it. An unknown name draws nothing.
Item {
    id: symbol

    property string name
    property real pointSize: 13
    property color color: Brand.ink

    // The glyph's paths as the table holds them (logs an unknown name once).
    readonly property var paths: Symbols.paths(name)

    implicitWidth: pointSize
    implicitHeight: pointSize

    SymbolGlyph {
        objectName: "symbolGlyph"
        anchors.fill: parent
        name: symbol.paths.length > 0 ? symbol.name : ""
        color: symbol.color
    }
}
