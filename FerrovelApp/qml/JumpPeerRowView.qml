import QtQuick
import Ferrovel.Design

// One Mac of the jump switcher: avatar, name and status, and a trailing mark. Only a selectable row
// takes hover and clicks.
Rectangle {
    id: row

    // A row of JumpSwitcherLook.present(): {id, name, initials, statusLabel, selectable, selected,
    // indicator}.
    property var peer: ({})
    readonly property bool selected: peer.selected === true
    readonly property bool selectable: peer.selectable === true
    readonly property bool lit: selectable || selected
    property bool hovering: false

    signal chosen()

    implicitHeight: 44
    radius: 9
    color: selected ? Brand.sel : hovering ? Brand.alpha(Brand.primary, 0.06) : "transparent"

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        onContainsMouseChanged: row.hovering = containsMouse && row.selectable
        onClicked: if (row.selectable) row.chosen()
    }

    BrandAvatar {
        id: avatar
        objectName: "jumpRowAvatar"
        x: 11
        anchors.verticalCenter: parent.verticalCenter
        size: 30
        initials: row.peer.initials || ""
        opacity: row.lit ? 1 : 0.45
    }

    Column {
        anchors.left: avatar.right
        anchors.leftMargin: 11
        anchors.right: indicator.left
        anchors.rightMargin: 8 + 11
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Text {
            objectName: "jumpRowName"
            width: parent.width
            text: row.peer.name || ""
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font: Type.font(13, Font.DemiBold)
            color: row.selected ? JumpSwitcherLook.selectedInk : Brand.primary
            opacity: row.lit ? 1 : 0.55
        }
        Text {
            objectName: "jumpRowStatus"
            width: parent.width
            text: row.peer.statusLabel || ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: Type.font(11)
            color: row.selected ? Brand.alpha(JumpSwitcherLook.selectedInk, 0.85) : Brand.secondary
        }
    }

    Item {
        id: indicator
        objectName: "jumpRowIndicator"
        anchors.right: parent.right
        anchors.rightMargin: 11
        anchors.verticalCenter: parent.verticalCenter
        readonly property string kind: row.peer.indicator || ""
        readonly property Item shown: kind === "return" ? returnCap : kind === "here" ? hereBadge
                                    : kind === "wake" ? wakeBadge : kind === "" ? null : dot
        width: shown ? shown.implicitWidth : 0
        height: shown ? shown.implicitHeight : 0

        KeyCap { id: returnCap; objectName: "jumpRowReturn"; visible: indicator.shown === this; text: "↵"; inverted: true }
        HereBadge { id: hereBadge; objectName: "jumpRowHere"; visible: indicator.shown === this }
        JumpStatusDot {
            id: dot
            objectName: "jumpRowDot"
            visible: indicator.shown === this
            color: indicator.kind === "connected" ? Brand.green
                 : indicator.kind === "waking" ? Brand.amber : Brand.alpha(Brand.secondary, 0.55)
        }
        WakeBadge { id: wakeBadge; objectName: "jumpRowWake"; visible: indicator.shown === this }
    }
}
