import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// The jump switcher's card: a search field (or a title when fewer than two Macs can be jumped to),
// the Macs with their reachability, and the keys. Its shadow is drawn inside the 58-point margin
// around the card. The panel controller sets the state and handles the keys.
Item {
    id: view

    // {id, name, isSelf, isConnected, isOnline, isWaking, canWake}, this Mac first.
    property var peers: []
    property string hotkeyDisplay
    property string filter
    // Into the visible rows; -1 for none.
    property int selectedIndex: -1

    readonly property var presented: JumpSwitcherLook.present(peers, hotkeyDisplay, filter, selectedIndex)
    readonly property real cardMargin: 58

    // A selectable row was clicked.
    signal rowChosen(string id)
    // The search text was edited.
    signal filterEdited(string text)

    // Moves the focus to the search field on the next turn, when there is one.
    function focusSearchSoon() {
        if (presented.searchable)
            Qt.callLater(() => { if (presented.searchable) searchField.forceActiveFocus(); });
    }

    implicitWidth: 456
    implicitHeight: presented.panelHeight

    // The card's shadow: layers growing outwards, each faint, so it is darkest under the card and
    // fades over 24 points (a blurred canvas would repaint far too slowly on every filter change).
    Item {
        objectName: "jumpSwitcherShadow"
        anchors.fill: parent
        Repeater {
            model: 16
            Rectangle {
                required property int index
                readonly property real spread: 1.5 * index
                x: card.x - spread
                y: card.y + 10 - spread
                width: card.width + 2 * spread
                height: card.height + 2 * spread
                radius: 14 + spread
                color: Brand.alpha(JumpSwitcherLook.cardShadow, 0.025)
            }
        }
    }

    VibrancyBackground {
        id: card
        objectName: "jumpSwitcherCard"
        x: view.cardMargin
        y: view.cardMargin
        width: 340
        height: content.implicitHeight
        radius: 14
        material: "regular"
        clip: true

        Column {
            id: content
            width: parent.width

            Item {
                id: header
                objectName: "jumpSwitcherHeader"
                width: parent.width
                height: view.presented.headerHeight

                Row {
                    visible: view.presented.searchable
                    x: 14
                    width: parent.width - 28 - headerCap.width - 4
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 9
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "magnifyingglass"
                        pointSize: 13
                        color: Brand.secondary
                    }
                    TextField {
                        id: searchField
                        objectName: "jumpSearchField"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 13 - 9
                        enabled: view.presented.searchable
                        placeholderText: qsTr("Search Macs…")
                        placeholderTextColor: Brand.secondary
                        text: view.filter
                        font: Type.font(15)
                        color: Brand.primary
                        padding: 0
                        background: null
                        onTextEdited: view.filterEdited(text)
                    }
                }
                Text {
                    objectName: "jumpSwitcherTitle"
                    visible: !view.presented.searchable
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Jump to a Mac")
                    textFormat: Text.PlainText
                    font: Type.font(13, Font.DemiBold)
                    color: Brand.primary
                }
                KeyCap {
                    id: headerCap
                    objectName: "jumpSwitcherHotkey"
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.hotkeyDisplay
                }
            }

            Rectangle { width: parent.width; height: 1; color: Brand.alpha(Brand.primary, 0.1); opacity: 0.35 }

            Flickable {
                objectName: "jumpSwitcherList"
                width: parent.width
                height: view.presented.listHeight
                contentHeight: rows.height + 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds

                Column {
                    id: rows
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 3

                    Repeater {
                        model: view.presented.peers
                        Column {
                            id: entry
                            required property var modelData
                            width: rows.width
                            spacing: 3
                            OfflineGroupHeader {
                                objectName: "offlineGroupHeader"
                                width: parent.width
                                visible: entry.modelData.offlineHeader
                            }
                            JumpPeerRowView {
                                objectName: "jumpRow_" + entry.modelData.id
                                width: parent.width
                                peer: entry.modelData
                                onChosen: view.rowChosen(entry.modelData.id)
                            }
                        }
                    }

                    Text {
                        objectName: "jumpSwitcherEmpty"
                        visible: view.presented.peers.length === 0
                        width: parent.width
                        height: Math.max(44, implicitHeight)
                        topPadding: 8
                        bottomPadding: 8
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        text: view.presented.emptyText
                        textFormat: Text.PlainText
                        font: Type.font(13)
                        color: Brand.secondary
                    }
                }
            }

            Rectangle { width: parent.width; height: 1; color: Brand.alpha(Brand.primary, 0.1); opacity: 0.35 }

            Item {
                objectName: "jumpSwitcherFooter"
                width: parent.width
                height: 32
                Row {
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 14
                    FooterHint { keys: "↑↓"; label: qsTr("Select") }
                    FooterHint { keys: "↵"; label: qsTr("Jump") }
                }
                FooterHint {
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    keys: "esc"
                    label: qsTr("Close")
                }
            }
        }

        Rectangle {
            objectName: "jumpSwitcherBorder"
            anchors.fill: parent
            radius: 14
            color: "transparent"
            border.width: 1
            border.color: Brand.alpha(Brand.primary, 0.1)
        }
    }
}
