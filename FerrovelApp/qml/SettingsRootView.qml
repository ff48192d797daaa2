import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Ferrovel.Design

// The Settings window's content: a sidebar of the panes in three groups, and the selected pane under
// a header that names it and, for a pane with stored settings, offers "Reset to Defaults". A pane
// asked for through the app model's target tab is selected once, when the view appears or at once
// while it is shown. Only the panes in `panes` are listed.
Item {
    id: root

    // The central app model: its target tab, and what the panes read.
    property QtObject pairing: null
    // The About pane's rules (AboutPaneModel), handed to that pane; null: the pane has no actions.
    property QtObject about: null
    // The selected pane's name ("general" ...); General first when it is listed.
    property string selection: "general"
    // The panes by name, each a Component with a `pairing` it is given when it has one.
    property var panes: ({
            "general": generalPane,
            "macs": macsPane,
            "network": networkPane,
            "wakeSleep": wakeSleepPane,
            "lockLogin": lockLoginPane,
            "sharing": sharingPane,
            "controlEdges": controlEdgesPane,
            "selectToCopy": selectToCopyPane,
            "privacy": privacyPane,
            "about": aboutPane
        })

    readonly property var groups: [["general", "macs", "wakeSleep", "lockLogin", "network"],
        ["controlEdges", "sharing", "selectToCopy"], ["privacy", "about"]]
    readonly property var tabs: {
        const byName = {};
        for (const tab of SettingsTabs.all())
            byName[tab.name] = tab;
        return byName;
    }
    readonly property var listedGroups: groups.map(group => group.filter(name => root.panes[name] !== undefined))
                                              .filter(group => group.length > 0)
    readonly property var listed: [].concat(...listedGroups)
    readonly property bool selectionResets: reset.hasKeys(selection)

    function select(name) {
        if (root.listed.indexOf(name) >= 0)
            root.selection = name;
    }
    // Up and Down on the sidebar: the pane above or below, the keyboard going with it.
    property bool steppingSidebar: false
    function step(delta) {
        const at = root.listed.indexOf(root.selection);
        const next = Math.max(0, Math.min(root.listed.length - 1, at + delta));
        if (next === at)
            return;
        root.steppingSidebar = true;
        root.selection = root.listed[next];
        root.steppingSidebar = false;
    }
    // Selects the target tab, when one is set, and clears it: each request is honoured once.
    function consumeTargetTab() {
        if (!root.pairing)
            return;
        const target = root.pairing.settingsTargetTabName;
        if (target === undefined || target === "")
            return;
        root.select(target);
        root.pairing.settingsTargetTabName = "";
    }

    implicitWidth: 820
    implicitHeight: 560

    Component.onCompleted: {
        if (root.listed.indexOf(root.selection) < 0 && root.listed.length > 0)
            root.selection = root.listed[0];
        root.consumeTargetTab();
    }
    onPairingChanged: consumeTargetTab()

    Connections {
        target: root.pairing
        ignoreUnknownSignals: true
        function onSettingsTargetTabChanged() {
            root.consumeTargetTab();
        }
    }

    SettingsReset {
        id: reset
    }

    Component {
        id: generalPane
        GeneralPane {}
    }
    // The pane's model finds the application's transfer notifier among its installed services; its
    // Quick Share controller reaches the pane from the model.
    Component {
        id: sharingPane
        SharingPane {
            quickShare: root.pairing && root.pairing.quickShareController ? root.pairing.quickShareController
                                                                           : null
            quickShareSection: quickShareSettingsSection
        }
    }
    Component {
        id: quickShareSettingsSection
        QuickShareSettingsSection {}
    }
    Component {
        id: controlEdgesPane
        ControlEdgesPane {}
    }
    Component {
        id: macsPane
        MacsPane {}
    }
    Component {
        id: selectToCopyPane
        SelectToCopyPane {}
    }
    Component {
        id: privacyPane
        PrivacyPane {}
    }
    Component {
        id: aboutPane
        AboutPane {}
    }
    Component {
        id: networkPane
        NetworkPane {}
    }
    Component {
        id: wakeSleepPane
        WakeSleepPane {}
    }
    Component {
        id: lockLoginPane
        LockLoginPane {}
    }

    VibrancyBackground {
        id: sidebar
        objectName: "settingsSidebar"
        material: "sidebar"
        width: 240
        height: parent.height

        Column {
            id: sidebarRows
            objectName: "sidebarRows"
            x: 10
            y: 12
            width: parent.width - 20
            spacing: 14

            Keys.onUpPressed: root.step(-1)
            Keys.onDownPressed: root.step(1)
            // One Tab stop, whose rows the arrow keys move through.
            readonly property bool movesByArrowKeys: true

            Repeater {
                model: root.listedGroups

                Column {
                    required property var modelData
                    width: sidebarRows.width
                    spacing: 2

                    Repeater {
                        model: parent.modelData

                        T.AbstractButton {
                            id: row
                            required property string modelData
                            readonly property bool selected: root.selection === modelData

                            objectName: "sidebarRow_" + modelData
                            width: sidebarRows.width
                            implicitHeight: 28
                            // One stop for Tab, on the selected pane; Up and Down move from there.
                            focusPolicy: row.selected ? Qt.TabFocus : Qt.NoFocus
                            hoverEnabled: true
                            onClicked: root.select(modelData)
                            onSelectedChanged: if (row.selected && root.steppingSidebar) row.forceActiveFocus(Qt.TabFocusReason)

                            Accessible.role: Accessible.PageTab
                            Accessible.name: root.tabs[modelData].title

                            background: Rectangle {
                                radius: 6
                                color: row.selected ? Brand.sel : row.hovered ? Brand.rowFillHover : "transparent"
                                FocusRing {
                                    shown: row.visualFocus
                                    cornerRadius: 6
                                }
                            }
                            contentItem: Row {
                                leftPadding: 8
                                spacing: 8
                                Symbol {
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: root.tabs[row.modelData].symbol
                                    pointSize: 15
                                    color: row.selected ? Brand.selInk : Brand.brandInk
                                }
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: root.tabs[row.modelData].title
                                    textFormat: Text.PlainText
                                    font: Type.font(13)
                                    color: row.selected ? Brand.selInk : Brand.ink
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "settingsDetail"
        x: sidebar.width
        width: parent.width - sidebar.width
        height: parent.height
        color: Brand.card

        Rectangle {
            objectName: "settingsHeader"
            z: 1
            width: parent.width
            height: header.implicitHeight + 16 + 10
            color: Brand.card

            RowLayout {
                id: header
                x: 20
                y: 16
                width: parent.width - 40
                spacing: 8

                Text {
                    objectName: "settingsHeaderTitle"
                    Layout.alignment: Qt.AlignBaseline
                    text: root.tabs[root.selection] ? root.tabs[root.selection].title : ""
                    textFormat: Text.PlainText
                    font: Type.font(15, Font.Medium)
                    color: Brand.ink
                }
                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 8
                }
                T.AbstractButton {
                    id: resetButton
                    objectName: "resetToDefaults"
                    Layout.alignment: Qt.AlignBaseline
                    visible: root.selectionResets
                    focusPolicy: Qt.TabFocus
                    implicitWidth: resetText.implicitWidth + 4
                    implicitHeight: resetText.implicitHeight + 2
                    baselineOffset: resetText.y + resetText.baselineOffset
                    onClicked: reset.reset(root.selection)

                    Accessible.role: Accessible.Button
                    Accessible.name: resetText.text

                    FocusRing {
                        shown: resetButton.visualFocus
                        cornerRadius: 3
                    }
                    contentItem: Item {
                        Text {
                            id: resetText
                            x: 2
                            y: 1
                            text: qsTr("Reset to Defaults")
                            textFormat: Text.PlainText
                            font: Type.font(11)
                            color: Appearance.accentInk
                            opacity: resetButton.pressed ? 0.6 : 1
                        }
                    }
                }
            }
        }

        // Built afresh whenever the selection changes.
        Loader {
            id: paneLoader
            objectName: "settingsPane"
            y: header.implicitHeight + 16 + 10
            width: parent.width
            height: parent.height - y
            sourceComponent: root.panes[root.selection] !== undefined ? root.panes[root.selection] : null
            onLoaded: {
                if (item.hasOwnProperty("pairing"))
                    item.pairing = Qt.binding(() => root.pairing);
                if (item.hasOwnProperty("about"))
                    item.about = Qt.binding(() => root.about);
            }
        }
    }
}
