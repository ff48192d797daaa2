import QtQuick
import Ferrovel.Design

// The card of every notice that needs the user's attention: its content inset on every side and
// leading, on a faint amber fill under an amber outline. It takes the width it is given; its height
// follows its content, which sizes itself to the card's inner width (`contentWidth`).
Rectangle {
    id: card

    property real inset: 11
    readonly property real contentWidth: Math.max(0, width - 2 * inset)
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * inset
    implicitHeight: holder.childrenRect.height + 2 * inset
    radius: 10
    color: Brand.alpha(Brand.amber, 0.12)
    border.width: 1
    border.color: Brand.alpha(Brand.amber, 0.34)

    Item {
        id: holder
        objectName: "amberCardContent"
        x: card.inset
        y: card.inset
        width: card.contentWidth
        height: childrenRect.height
    }
}
