import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Ferrovel.Design

// The About pane: the mark, name and version, the automatic-check switch and "Check Now", the
// product website's pages and the acknowledgements sheet. The switch only stores its setting; the
// update controller applies it. Without a website in the build the web buttons are disabled.
Item {
    id: pane

    // The pane's rules (AboutPaneModel); null draws the pane without actions.
    property QtObject about: null
    property bool showingAcknowledgements: false
    // An update controller that checks nothing (or none) leaves the update controls disabled.
    readonly property bool checksForUpdates: pane.about !== null && pane.about.checksForUpdates

    implicitWidth: 580
    implicitHeight: 560

    function showAcknowledgements() {
        pane.showingAcknowledgements = true;
    }
    onShowingAcknowledgementsChanged: showingAcknowledgements ? sheet.open() : sheet.close()

    Column {
        id: header
        objectName: "aboutHeader"
        width: parent.width
        topPadding: 6
        bottomPadding: 8
        spacing: 10

        Item {
            objectName: "aboutMark"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
            FerrovelMark {
                anchors.fill: parent
                size: 72
                tile: true
                tileRadius: 16.1064
            }
        }
        Text {
            objectName: "aboutProductName"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Ferrovel"
            textFormat: Text.PlainText
            font: Type.font(20, Font.DemiBold)
            color: Brand.ink
        }
        Text {
            objectName: "aboutVersionLine"
            anchors.horizontalCenter: parent.horizontalCenter
            text: pane.about ? pane.about.versionLine : ""
            textFormat: Text.PlainText
            font: Type.font(12)
            color: Brand.ink3
        }
        Text {
            objectName: "aboutTagline"
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("One keyboard and mouse, across every Mac.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Type.font(12)
            color: Brand.ink2
        }
    }

    SettingsForm {
        objectName: "aboutForm"
        y: header.height
        width: parent.width
        height: parent.height - y

        SettingsSection {
            objectName: "updatesSection"
            header: qsTr("Updates")

            SettingsSwitchRow {
                name: "autoCheckForUpdates"
                key: "app.ferrovel.settings.autoCheckForUpdates"
                fallback: true
                title: qsTr("Automatically check for updates")
                controlEnabled: pane.checksForUpdates
            }
            SettingsRow {
                objectName: "checkForUpdatesRow"
                title: qsTr("Check for updates")
                caption: pane.checksForUpdates
                         ? qsTr("Looks for a newer version and offers to install it.")
                         : qsTr("The system's package manager updates Ferrovel; it does not check for updates itself.")

                BrandSecondaryButton {
                    objectName: "checkNowButton"
                    text: qsTr("Check Now")
                    enabled: pane.checksForUpdates
                    opacity: enabled ? 1 : 0.4
                    onClicked: pane.about.checkNow()
                }
            }
            SettingsRow {
                objectName: "releaseNotesRow"
                title: qsTr("Release notes")

                BrandSecondaryButton {
                    objectName: "releaseNotesButton"
                    text: qsTr("View")
                    enabled: pane.about !== null && pane.about.linksAvailable
                    opacity: enabled ? 1 : 0.4
                    onClicked: pane.about.openChangelog()
                }
            }
        }

        SettingsSection {
            objectName: "productSection"
            header: qsTr("Ferrovel")

            SettingsRow {
                objectName: "websiteRow"
                title: qsTr("Website")

                BrandSecondaryButton {
                    objectName: "websiteButton"
                    text: qsTr("Open")
                    enabled: pane.about !== null && pane.about.linksAvailable
                    opacity: enabled ? 1 : 0.4
                    onClicked: pane.about.openHome()
                }
            }
            SettingsRow {
                objectName: "privacyRow"
                title: qsTr("Privacy & security")

                BrandSecondaryButton {
                    objectName: "privacyButton"
                    text: qsTr("Open")
                    enabled: pane.about !== null && pane.about.linksAvailable
                    opacity: enabled ? 1 : 0.4
                    onClicked: pane.about.openPrivacy()
                }
            }
            SettingsRow {
                objectName: "acknowledgementsRow"
                title: qsTr("Acknowledgements")
                caption: qsTr("Open-source software Ferrovel uses, and its licences.")

                BrandSecondaryButton {
                    objectName: "acknowledgementsButton"
                    text: qsTr("View")
                    onClicked: pane.showAcknowledgements()
                }
            }
        }
    }

    // The acknowledgements as a modal sheet inside the window; any way it goes away ends the showing.
    Popup {
        id: sheet
        objectName: "acknowledgementsSheet"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        padding: 0

        onOpened: if (pane.about) pane.about.acknowledgementsShown()
        onClosed: {
            pane.showingAcknowledgements = false;
            if (pane.about)
                pane.about.acknowledgementsClosed();
        }

        background: Rectangle {
            radius: 10
            color: Brand.card
            border.width: 1
            border.color: Brand.line
        }

        contentItem: AcknowledgementsView {
            notices: pane.about ? pane.about.acknowledgements : ""
            onDismissed: sheet.close()
        }
    }
}
