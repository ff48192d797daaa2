import QtQuick
import Ferrovel.Design

// The root of the menu-bar panel's window: the content hangs from the top edge, only as tall as it
// currently wants (liveHeight; 0 uses the whole height), and the visible card is the content inset
// by cardInset on every side. The margin around the card is room for its shadow: the window lets
// clicks there through (its input mask is the card).
Item {
    id: root

    property real cardInset: 58
    // The height the content wants now; 0: the whole height.
    property real liveHeight: 0
    // The content's height: liveHeight, never more than the root's own.
    readonly property real contentHeight: liveHeight > 0 ? Math.min(height, liveHeight) : height
    readonly property rect contentRect: Qt.rect(0, 0, width, contentHeight)
    readonly property rect cardRect: Qt.rect(cardInset, cardInset, Math.max(width - 2 * cardInset, 0),
                                             Math.max(contentHeight - 2 * cardInset, 0))
    // The content: its first item fills the content rectangle.
    default property alias content: host.data
    readonly property Item contentItem: host.children.length > 0 ? host.children[0] : null

    Surface.cardInset: cardInset
    Surface.disclosureAnimates: false

    Item {
        id: host
        objectName: "panelContentHost"
        x: 0
        y: 0
        width: root.width
        height: root.contentHeight
        onChildrenChanged: root.fill()
    }

    function fill() {
        for (let i = 0; i < host.children.length; ++i) {
            const child = host.children[i];
            child.x = 0;
            child.y = 0;
            child.width = Qt.binding(() => host.width);
            child.height = Qt.binding(() => host.height);
        }
    }
}
