import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design
import Ferrovel.App

// The Quick Share part of the Sharing pane: sharing from this Mac, mounting the drive and where,
// this Mac's shared folders, and the hint about a stale export in the file manager's sidebar.
SettingsSection {
    id: section

    // The application's Quick Share controller.
    property QtObject controller: null
    readonly property alias model: sectionModel

    header: qsTr("Quick Share Drive")

    QuickShareSettingsSectionModel {
        id: sectionModel
        controller: section.controller
    }

    SettingBinding {
        id: autoMountSetting
        key: "app.ferrovel.settings.quickShareAutoMount"
        fallback: true
    }

    // Each time the section comes on screen (the pane hands the controller over once it is made).
    onVisibleChanged: if (visible && controller) sectionModel.appeared()
    onControllerChanged: if (visible && controller) sectionModel.appeared()
    Component.onCompleted: if (visible && controller) sectionModel.appeared()

    SettingsRow {
        objectName: "quickShareSharingRow"
        title: qsTr("Share folders from this Mac")
        caption: qsTr("Paired Macs can see the folders listed below. Turning this off shares nothing from this Mac; folders shared by other Macs still appear in Ferrovel Drive.")

        FormSwitch {
            id: sharingSwitch
            objectName: "quickShareSharingSwitch"
            checked: sectionModel.sharingFromThisMac
            Accessible.name: qsTr("Share folders from this Mac")
            onToggled: {
                sectionModel.setSharingFromThisMac(checked);
                checked = Qt.binding(() => sectionModel.sharingFromThisMac);
            }
        }
    }
    SettingsRow {
        objectName: "quickShareAutoMountRow"
        title: qsTr("Mount Ferrovel Drive")
        caption: qsTr("Present shared folders at the mount point in Finder.")

        FormSwitch {
            objectName: "quickShareAutoMountSwitch"
            checked: autoMountSetting.value === true
            Accessible.name: qsTr("Mount Ferrovel Drive")
            onToggled: {
                const was = autoMountSetting.value === true;
                autoMountSetting.value = checked;
                checked = Qt.binding(() => autoMountSetting.value === true);
                if (checked !== was)
                    sectionModel.autoMountChanged(checked);
            }
        }
    }
    // Why the drive cannot mount on this system, while it cannot.
    Item {
        objectName: "quickShareMountReasonRow"
        visible: sectionModel.mountReason !== ""
        width: parent ? parent.width : implicitWidth
        implicitHeight: visible ? reasonCaption.implicitHeight + 12 : 0
        height: implicitHeight

        SettingsCaption {
            id: reasonCaption
            objectName: "quickShareMountReason"
            x: 14
            y: 4
            width: parent.width - 28
            text: sectionModel.mountReason
        }
    }
    SettingsRow {
        objectName: "quickShareMountPointRow"
        title: qsTr("Mount point")
        // The path as it is stored, never translated.
        caption: sectionModel.mountPoint

        BrandSecondaryButton {
            objectName: "quickShareChooseMountPoint"
            text: qsTr("Choose…")
            onClicked: sectionModel.chooseMountPoint()
        }
    }
    Item {
        objectName: "quickShareLocalSharesRow"
        width: parent ? parent.width : implicitWidth
        implicitHeight: shares.implicitHeight + 20

        Rectangle {
            x: 14
            width: parent.width - 28
            height: 1
            color: Brand.line2
        }

        QuickShareLocalSharesSection {
            id: shares
            objectName: "quickShareLocalShares"
            x: 14
            y: 10
            width: parent.width - 28
            presentation: "settings"
            shares: sectionModel.shares
            folderPickerError: sectionModel.folderPicker ? sectionModel.folderPicker.errorMessage : ""
            folderPickerErrorOpensSettings: sectionModel.folderPicker ? sectionModel.folderPicker.errorOpensSettings
                                                                      : false
            dismissFolderPickerError: () => {
                if (sectionModel.folderPicker)
                    sectionModel.folderPicker.dismissError();
            }
            onShareFolder: if (sectionModel.folderPicker) sectionModel.folderPicker.presentPanel()
            onOpenOriginal: id => sectionModel.openOriginal(id)
            onToggleShareActive: id => sectionModel.toggleShareActive(id)
            onSetShareReadOnly: (id, readOnly) => sectionModel.setShareReadOnly(id, readOnly)
            onRemoveShare: id => sectionModel.removeShare(id)
        }
    }
    Item {
        objectName: "quickShareStaleHintRow"
        visible: sectionModel.staleExportSidebarHint
        width: parent ? parent.width : implicitWidth
        implicitHeight: visible ? hint.implicitHeight + 20 : 0
        height: implicitHeight

        Rectangle {
            x: 14
            width: parent.width - 28
            height: 1
            color: Brand.line2
        }
        SettingsCaption {
            id: hint
            objectName: "quickShareStaleHint"
            x: 14
            y: 10
            width: parent.width - 28
            text: qsTr("A stale Ferrovel export may appear in the file manager’s sidebar under your home folder (a 32-character name). Quit Ferrovel, remove that item from the sidebar, then reopen Ferrovel.")
        }
    }

    // Picking a folder the desktop guards asks here first.
    ConfirmationHost {
        width: 0
        height: 0
        slot: sectionModel.folderPicker ? sectionModel.folderPicker.confirmation : null
    }
}
