import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// Why the last folder could not be shared, with "Dismiss". The desktop here has no privacy pane for
// folder access, so the shortcut to it shows only where the system has one.
Rectangle {
    id: banner

    property string message
    property bool opensSettings: false
    readonly property bool settingsShortcutAvailable: Qt.platform.os === "osx"

    signal dismiss()

    // The message wraps to the width it is given, so it asks for none of its own.
    implicitWidth: 200
    implicitHeight: column.implicitHeight + 18
    radius: 8
    color: Brand.alpha(Brand.amber, 0.12)
    border.width: 1
    border.color: Brand.alpha(Brand.amber, 0.34)

    Accessible.role: Accessible.AlertMessage
    Accessible.name: qsTr("Cannot share folder")
    Accessible.description: banner.message

    ColumnLayout {
        id: column
        x: 10
        y: 9
        width: banner.width - 20
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 7
            Symbol {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
                name: "exclamationmark.triangle.fill"
                pointSize: 11
                color: Brand.amber
            }
            Text {
                objectName: "folderPickerErrorMessage"
                Layout.fillWidth: true
                text: banner.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font: Type.font(10.5)
                color: Brand.ink2
            }
        }
        RowLayout {
            spacing: 8
            BrandSecondaryButton {
                objectName: "folderPickerOpenSettings"
                visible: banner.opensSettings && banner.settingsShortcutAvailable
                text: qsTr("Open System Settings")
                onClicked: {
                    Qt.openUrlExternally("x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders");
                    banner.dismiss();
                }
            }
            BrandSecondaryButton {
                objectName: "folderPickerDismiss"
                text: qsTr("Dismiss")
                onClicked: banner.dismiss()
            }
        }
    }
}
