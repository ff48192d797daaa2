import QtQuick
import QtQuick.Layouts
import Ferrovel.Design
import Ferrovel.App

// The folders this Mac shares, in the menu-bar card ("menuBar") or the Sharing pane ("settings"):
// a header with the add button, the folder picker's banner, and a row per share or the empty state.
// It owns no share data: every action goes out through a signal or the optional functions below.
ColumnLayout {
    id: section

    // Rows as {id, displayName, readOnly, active}, in the order given.
    property var shares: []
    property string presentation: "settings"
    // Run after an action that closes the surrounding panel; null: none.
    property var dismiss: null
    property string folderPickerError: ""
    property bool folderPickerErrorOpensSettings: false
    // Closes the banner; null: no banner is shown.
    property var dismissFolderPickerError: null

    readonly property bool menuBar: presentation === "menuBar"
    readonly property bool showsBanner: folderPickerError.length > 0
                                        && typeof dismissFolderPickerError === "function"

    signal shareFolder()
    signal openOriginal(string id)
    signal toggleShareActive(string id)
    signal setShareReadOnly(string id, bool readOnly)
    signal removeShare(string id)

    spacing: menuBar ? 6 : 8

    // The menu-bar header.
    RowLayout {
        objectName: "quickShareSharesHeaderMenuBar"
        visible: section.menuBar
        Layout.fillWidth: true
        Layout.leftMargin: 2
        Layout.rightMargin: 2
        spacing: 8
        Text {
            text: qsTr("From this Mac").toUpperCase()
            textFormat: Text.PlainText
            font.pointSize: Type.font(10, Font.DemiBold).pointSize
            font.weight: Font.DemiBold
            font.letterSpacing: 0.6
            color: Brand.ink3
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 4
        }
        QuickShareSectionHeaderActionButton {
            objectName: "quickShareAddFolderMenuBar"
            systemImage: "folder.badge.plus"
            label: qsTr("Share a folder")
            accessibilityLabel: qsTr("Share a Folder")
            iconOnly: true
            onClicked: section.shareFolder()
        }
    }

    // The settings header: the title and caption take what the add button leaves.
    Item {
        id: settingsHeader
        objectName: "quickShareSharesHeaderSettings"
        visible: !section.menuBar
        Layout.fillWidth: true
        implicitHeight: Math.max(headerText.implicitHeight, addButton.implicitHeight)

        ColumnLayout {
            id: headerText
            anchors.left: parent.left
            anchors.right: addButton.left
            anchors.rightMargin: 12
            anchors.top: parent.top
            spacing: 2
            Text {
                objectName: "quickShareSharesTitle"
                Layout.fillWidth: true
                text: qsTr("Shared folders")
                textFormat: Text.PlainText
                font: Type.style("body")
                color: Brand.ink
            }
            SettingsCaption {
                objectName: "quickShareSharesCaption"
                text: qsTr("Folders shared with paired Macs. Each folder is read-only until you allow writing.")
            }
        }
        QuickShareSectionHeaderActionButton {
            id: addButton
            objectName: "quickShareAddFolder"
            anchors.right: parent.right
            anchors.top: parent.top
            systemImage: "folder.badge.plus"
            label: qsTr("Share a folder")
            accessibilityLabel: qsTr("Share a Folder")
            iconOnly: false
            // Half the header at most, so the title and caption keep their room.
            offeredWidth: settingsHeader.width / 2
            onClicked: section.shareFolder()
        }
    }

    QuickShareFolderPickerErrorBanner {
        objectName: "quickShareFolderPickerBanner"
        visible: section.showsBanner
        Layout.fillWidth: true
        message: section.folderPickerError
        opensSettings: section.folderPickerErrorOpensSettings
        onDismiss: {
            if (typeof section.dismissFolderPickerError === "function")
                section.dismissFolderPickerError();
        }
    }

    RowLayout {
        objectName: "quickShareEmptyMenuBar"
        visible: section.menuBar && section.shares.length === 0
        Layout.leftMargin: 2
        Layout.rightMargin: 2
        spacing: 8
        Symbol {
            Layout.preferredWidth: 14
            name: "folder"
            pointSize: 12
            color: Brand.alpha(Brand.ink3, 0.75)
        }
        Text {
            text: qsTr("No folders shared yet")
            textFormat: Text.PlainText
            font: Type.font(11)
            color: Brand.ink3
        }
    }
    SettingsCaption {
        objectName: "quickShareEmptySettings"
        Layout.preferredWidth: 0
        visible: !section.menuBar && section.shares.length === 0
        text: qsTr("No folders shared yet")
    }

    ColumnLayout {
        objectName: "quickShareRows"
        visible: section.shares.length > 0
        Layout.fillWidth: true
        spacing: 4
        Repeater {
            // Keyed by the share's ID, so a row keeps its state while its share stays listed.
            model: section.shares
            delegate: QuickShareLocalShareRow {
                required property var modelData
                Layout.fillWidth: true
                share: modelData
                presentation: section.presentation
                dismiss: section.dismiss
                onOpenOriginal: section.openOriginal(modelData.id)
                onToggleShareActive: section.toggleShareActive(modelData.id)
                onSetReadOnly: readOnly => section.setShareReadOnly(modelData.id, readOnly)
                onRemoveShare: section.removeShare(modelData.id)
            }
        }
    }

    // Whatever height the section is given beyond its own stays below the list.
    Item {
        Layout.fillHeight: true
    }
}
