import QtQuick
import Ferrovel.Design

// One key of a hotkey as a cap: symbols (modifiers, named keys, punctuation) in 13-point semibold,
// letters and digits in 12-point semibold monospaced; the globe key drawn as its symbol.
Rectangle {
    id: cap

    property string glyph
    property bool emphasized: false

    readonly property bool symbolic: HotkeyRecorderLook.isSymbolGlyph(glyph)
    readonly property bool globe: glyph === "🌐"
    readonly property color glyphColor: emphasized ? Appearance.accentInk : Brand.ink

    implicitWidth: Math.max(29, (globe ? globeSymbol.implicitWidth : label.implicitWidth) + 12)
    implicitHeight: Math.max(27, label.implicitHeight)
    radius: 7
    color: Brand.field
    border.width: 1
    border.color: Brand.line

    Text {
        id: label
        objectName: "keyCapText"
        anchors.centerIn: parent
        visible: !cap.globe
        text: cap.glyph
        textFormat: Text.PlainText
        font: cap.symbolic ? Type.font(13, Font.DemiBold) : Type.font(12, Font.DemiBold, "monospaced")
        color: cap.glyphColor
    }

    Symbol {
        id: globeSymbol
        objectName: "keyCapGlobe"
        anchors.centerIn: parent
        visible: cap.globe
        name: "globe"
        pointSize: 13
        color: cap.glyphColor
    }
}
