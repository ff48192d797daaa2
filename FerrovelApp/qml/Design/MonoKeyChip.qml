import QtQuick
import Ferrovel.Design

// A key cap or short code in monospaced type on an inset chip. A selectable chip's text can be
// selected with the pointer and copied (always as plain text).
Rectangle {
    id: chip

    property string text
    property bool emphasized: false
    property bool selectable: false

    readonly property Item shownText: selectable ? selectableLabel : label
    readonly property font chipFont: Type.font(12, Font.DemiBold, "monospaced")
    readonly property color textColor: emphasized ? Appearance.accentInk : Brand.ink

    implicitWidth: shownText.implicitWidth + 20
    implicitHeight: shownText.implicitHeight + 8
    radius: 7
    color: Brand.field
    border.width: 1
    border.color: emphasized ? Brand.alpha(Appearance.accent, 0.6) : Brand.line

    // Read out as its text: the words to compare and the key caps are what a reader needs to hear.
    Accessible.role: Accessible.StaticText
    Accessible.name: chip.text

    Text {
        id: label
        objectName: "chipText"
        visible: !chip.selectable
        x: 10
        y: 4
        text: chip.text
        textFormat: Text.PlainText
        font: chip.chipFont
        color: chip.textColor
    }

    TextEdit {
        id: selectableLabel
        objectName: "chipSelectableText"
        visible: chip.selectable
        x: 10
        y: 4
        text: chip.text
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        selectByKeyboard: true
        persistentSelection: false
        font: chip.chipFont
        color: chip.textColor
        selectionColor: Brand.sel
        selectedTextColor: Brand.ink
    }
}
