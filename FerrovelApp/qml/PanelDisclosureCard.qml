import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Ferrovel.Design

// A collapsible card of the panel: a header (symbol, title over a subtitle, an optional badge and
// spinner, and a chevron) that expands and collapses the content below it. The host owns `expanded`;
// a click runs the surface's pre-expand action before expanding, and the content fades and slides
// in only where the surface lets disclosures animate.
Item {
    id: card

    property string systemImage
    property string title
    // The subtitle: one item, drawn in `subtitleFont` and `subtitleColor` by whoever makes it.
    property alias subtitle: subtitleHolder.data
    readonly property font subtitleFont: Type.font(10.5)
    readonly property color subtitleColor: Brand.ink3
    // Absent when undefined, null or empty.
    property var badge: null
    property bool showsBrowsingSpinner: false
    property bool expanded: false
    property real outerHorizontalPadding: 0
    property real topPadding: 0
    property real bottomPadding: 0
    default property alias content: contentHolder.data

    readonly property bool hasBadge: badge !== null && badge !== undefined && String(badge).length > 0
    // How far the content is shown, 0 to 1; it follows `expanded` at once unless disclosures animate.
    property real reveal: expanded ? 1 : 0
    Behavior on reveal {
        enabled: card.Surface.disclosureAnimates
        NumberAnimation { duration: 160; easing.type: Easing.InOutQuad }
    }

    implicitWidth: outerHorizontalPadding * 2 + header.implicitWidth
    implicitHeight: topPadding + shape.height + bottomPadding

    Rectangle {
        id: shape
        objectName: "disclosureCardShape"
        x: card.outerHorizontalPadding
        y: card.topPadding
        width: card.width - 2 * card.outerHorizontalPadding
        height: header.height + contentArea.height
        radius: 10
        color: Brand.rowFill
        clip: true

        T.AbstractButton {
            id: header
            objectName: "disclosureCardHeader"
            width: parent.width
            implicitWidth: 8 + 18 + 8 + titles.implicitWidth + 8 + 6 + trailing.width + 8
            implicitHeight: Math.max(titles.implicitHeight, 18) + 16
            height: implicitHeight
            focusPolicy: Qt.TabFocus
            background: Item {
                FocusRing {
                    shown: header.visualFocus
                    // Inside the card's shape, which clips.
                    anchors.margins: 1
                    cornerRadius: 6
                }
            }
            contentItem: Item {}
            onClicked: card.expanded = Disclosure.toggled(card.expanded, card.Surface.preExpand)

            Accessible.role: Accessible.Button
            Accessible.name: card.title

            Item {
                id: symbolFrame
                x: 8
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                Symbol {
                    objectName: "disclosureCardSymbol"
                    anchors.centerIn: parent
                    name: card.systemImage
                    pointSize: 13
                    color: Brand.ink2
                }
            }

            Column {
                id: titles
                objectName: "disclosureCardTitles"
                x: symbolFrame.x + symbolFrame.width + 8
                width: Math.max(0, trailing.x - 8 - 6 - 8 - x)
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1
                Text {
                    objectName: "disclosureCardTitle"
                    width: parent.width
                    text: card.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: Type.font(12.5, Font.Medium)
                    color: Brand.ink
                }
                Item {
                    id: subtitleHolder
                    objectName: "disclosureCardSubtitle"
                    width: parent.width
                    implicitWidth: childrenRect.width
                    height: childrenRect.height
                    implicitHeight: childrenRect.height
                }
            }

            Row {
                id: trailing
                objectName: "disclosureCardTrailing"
                x: header.width - 8 - width
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8

                Rectangle {
                    objectName: "disclosureCardBadge"
                    visible: card.hasBadge
                    anchors.verticalCenter: parent.verticalCenter
                    width: badgeText.implicitWidth + 14
                    height: badgeText.implicitHeight + 4
                    radius: height / 2
                    color: Brand.alpha(Brand.brand, 0.14)
                    Text {
                        id: badgeText
                        objectName: "disclosureCardBadgeText"
                        x: 7
                        y: 2
                        text: card.hasBadge ? String(card.badge) : ""
                        textFormat: Text.PlainText
                        font: Type.font(10, Font.DemiBold)
                        color: Brand.brandInk
                    }
                }
                BusyIndicator {
                    objectName: "disclosureCardSpinner"
                    visible: card.showsBrowsingSpinner
                    running: visible
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 12
                    implicitHeight: 12
                    padding: 0
                    palette.dark: Brand.ink3
                }
                Symbol {
                    objectName: "disclosureCardChevron"
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.down"
                    pointSize: 10
                    color: Brand.ink3
                    rotation: card.expanded ? 0 : -90
                }
            }
        }

        Item {
            id: contentArea
            objectName: "disclosureCardContent"
            y: header.height
            width: parent.width
            visible: card.reveal > 0
            opacity: card.reveal
            readonly property real fullHeight: contentHolder.childrenRect.height + 3 + 6
            height: fullHeight * card.reveal
            clip: true

            Item {
                id: contentHolder
                x: 5
                // Slides down from the header's edge as it comes in.
                y: 3 - (1 - card.reveal) * contentArea.fullHeight
                width: parent.width - 10
                height: childrenRect.height
            }
        }
    }
}
