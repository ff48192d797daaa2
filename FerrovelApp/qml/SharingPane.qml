import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// The Sharing pane: clipboard sharing with its direction and size limit, and how files from other
// Macs arrive. Every control stores its setting the moment it changes; the clipboard, transfer, drag
// and notch parts read the settings themselves. The Quick Share section shows only once the
// application has a Quick Share controller.
Item {
    id: pane

    // The application's transfer notifier; null while there is none.
    property QtObject notifier: null
    // The application's Quick Share controller; null while there is none.
    property QtObject quickShare: null
    // The Quick Share settings section, made with `quickShare` as its `controller`.
    property Component quickShareSection: null

    readonly property alias model: paneModel

    implicitWidth: 580
    implicitHeight: 560

    SharingPaneModel {
        id: paneModel
        notifier: pane.notifier
    }

    SettingBinding {
        id: directionSetting
        key: "app.ferrovel.settings.clipboardDirection"
        fallback: "twoWay"
    }
    SettingBinding {
        id: maxBytesSetting
        key: "app.ferrovel.settings.clipboardMaxBytes"
        fallback: 1048576
    }
    SettingBinding {
        id: destinationSetting
        key: "app.ferrovel.settings.transferDestinationPath"
        fallback: ""
    }

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "clipboardSection"
            header: qsTr("Clipboard")

            SettingsSwitchRow {
                id: shareRow
                name: "clipboardShareEnabled"
                key: "app.ferrovel.settings.clipboardShareEnabled"
                fallback: true
                title: qsTr("Share clipboard")
                caption: qsTr("Copy on one Mac, paste on another.")
            }
            SettingsRow {
                objectName: "clipboardDirectionRow"
                title: qsTr("Direction")
                caption: qsTr("Which way copied text flows.")

                SegmentedPicker {
                    objectName: "directionPicker"
                    enabled: shareRow.setting.value === true
                    model: [{"title": qsTr("Both ways"), "value": "twoWay"},
                        {"title": qsTr("This → others"), "value": "oneWay"}]
                    value: paneModel.directionShown(directionSetting.value)
                    onPicked: choice => directionSetting.value = choice
                }
            }
            SettingsRow {
                objectName: "clipboardMaxBytesRow"
                title: qsTr("Maximum size")
                caption: qsTr("For copied text and images. Copied files are sent at any size.")

                SegmentedPicker {
                    objectName: "sizePicker"
                    enabled: shareRow.setting.value === true
                    model: [{"title": qsTr("1 MB"), "value": 1}, {"title": qsTr("32 MB"), "value": 32}]
                    value: paneModel.sizeCapShown(maxBytesSetting.value)
                    onPicked: choice => paneModel.sizeCapPicked(choice)
                }
            }
        }

        SettingsSection {
            objectName: "transfersSection"
            header: qsTr("Transfers")

            SettingsSwitchRow {
                name: "transferAutoAccept"
                key: "app.ferrovel.settings.transferAutoAccept"
                fallback: true
                title: qsTr("Receive files")
                caption: qsTr("Notch drops and copied files from paired Macs. Off refuses them silently; you aren't asked. Dragging has its own switch below.")
            }
            SettingsRow {
                id: folderRow
                objectName: "receiveFolderRow"
                title: qsTr("Receive folder")
                // The path as it is stored, never translated.
                caption: destinationSetting.value === undefined || destinationSetting.value === null
                         ? "" : String(destinationSetting.value)

                BrandSecondaryButton {
                    objectName: "chooseReceiveFolder"
                    text: qsTr("Choose…")
                    onClicked: paneModel.chooseFolder()
                }
            }
            SettingsSwitchRow {
                name: "transferNotify"
                key: "app.ferrovel.settings.transferNotify"
                fallback: true
                title: qsTr("Notify on receive")
                caption: qsTr("Show a notification when files arrive.")
                onToggled: on => paneModel.notifyChanged(on)
            }
            SettingsSwitchRow {
                name: "fileDragAcrossScreens"
                key: "app.ferrovel.settings.fileDragAcrossScreens"
                fallback: true
                title: qsTr("Drag files across screens")
                caption: qsTr("Drag a file onto the other Mac's screen to copy it over.")
            }
            SettingsSwitchRow {
                name: "showNotchDropZone"
                key: "app.ferrovel.settings.showNotchDropZone"
                fallback: true
                title: qsTr("Show notch drop zone")
                caption: qsTr("Show a drop target while dragging supported content.")
            }
            SettingsSwitchRow {
                name: "revealNotchDropReceivesInFinder"
                key: "app.ferrovel.settings.revealNotchDropReceivesInFinder"
                fallback: true
                title: qsTr("Reveal received items in Finder")
                caption: qsTr("Select completed notch drops in the receive folder.")
            }
            SettingsSwitchRow {
                name: "openNotchDropLinks"
                key: "app.ferrovel.settings.openNotchDropLinks"
                fallback: true
                title: qsTr("Open received links")
                caption: qsTr("Open http and https links in the default browser.")
            }
        }

        Loader {
            objectName: "quickShareSection"
            active: pane.quickShare !== null && pane.quickShareSection !== null
            visible: active
            width: parent ? parent.width - parent.leftPadding - parent.rightPadding : 0
            sourceComponent: pane.quickShareSection
            onLoaded: {
                if (item.hasOwnProperty("controller"))
                    item.controller = Qt.binding(() => pane.quickShare);
            }
        }
    }
}
