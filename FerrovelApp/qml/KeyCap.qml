import QtQuick
import Ferrovel.Design

// A small key label of the jump switcher ("↵", "esc", the Jump hotkey); inverted on a selected row.
Rectangle {
    id: cap

    property string text
    property bool inverted: false

    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    radius: 5
    color: inverted ? Brand.alpha(JumpSwitcherLook.selectedInk, 0.22) : Brand.alpha(Brand.primary, 0.12)
    border.width: 1
    border.color: inverted ? Brand.alpha(JumpSwitcherLook.selectedInk, 0.18) : Brand.alpha(Brand.primary, 0.08)

    // A peer may send the hotkey text: shown as plain runs, the globe key as its symbol.
    ChordText {
        id: label
        objectName: "keyCapLabel"
        anchors.centerIn: parent
        chord: cap.text
        font: Type.font(11, Font.DemiBold)
        color: cap.inverted ? Brand.alpha(JumpSwitcherLook.selectedInk, 0.92) : Brand.secondary
    }
}
