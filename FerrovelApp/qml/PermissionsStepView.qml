import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// The second onboarding step: a header and one card per permission, each with where it stands and
// the action that fits. Keeps no state: presses leave through the signals. Give it a width; it is as
// tall as its content.
Item {
    id: step

    // Each permission's grant status by its kind's raw text, as the onboarding view model publishes
    // its `permission`.
    property var state: ({})
    property bool supportsLocalNetworkPane
    // Whether the kind's System Settings page can be opened here; the host asks its view model.
    property var canOpenSettings: function (kind) { return true; }

    signal openSettings(string kind)
    signal relaunch()
    signal grant(string kind)

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column

        width: step.width
        spacing: 10

        OnboardingEyebrow {
            objectName: "permissionsEyebrow"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Permissions")
        }
        OnboardingTitle {
            objectName: "permissionsTitle"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Set up permissions")
        }
        OnboardingSubtitle {
            objectName: "permissionsSubtitle"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Three permissions power input sharing. Location is optional and only shows Wi-Fi names.")
        }

        ColumnLayout {
            objectName: "permissionRows"
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 9

            Repeater {
                model: PermissionRows.kinds
                delegate: PermissionRowView {
                    required property string modelData
                    objectName: "permissionRow." + modelData
                    Layout.fillWidth: true
                    kind: modelData
                    status: (step.state && step.state[modelData]) || ""
                    deepLinkAvailable: PermissionRows.hasSettingsPage(modelData, step.supportsLocalNetworkPane)
                                       && step.canOpenSettings(modelData)
                    presentation: "card"
                    onOpenSettings: step.openSettings(modelData)
                    onRelaunch: step.relaunch()
                    onGrant: step.grant(modelData)
                }
            }
        }
    }
}
