import QtQuick
import QtQuick.Layouts

// The first onboarding step: what the application does, the picture of a pointer crossing the seam
// between two Macs and three capabilities. Give it a width; it is as tall as its content.
Item {
    id: step

    // Nothing is to be granted or started: the line says so, and the permissions step is passed over.
    property bool nothingToGrant: false

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column

        width: step.width
        spacing: 10

        OnboardingEyebrow {
            objectName: "welcomeEyebrow"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Welcome")
        }
        OnboardingTitle {
            objectName: "welcomeTitle"
            Layout.fillWidth: true
            text: QT_TR_NOOP("One keyboard.\nEvery Mac.")
        }
        OnboardingSubtitle {
            objectName: "welcomeSubtitle"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Ferrovel shares a single keyboard and mouse across the Macs on your network. Move your pointer to a screen edge — it crosses to the next Mac.")
        }
        OnboardingSubtitle {
            objectName: "welcomeNothingToGrant"
            Layout.fillWidth: true
            visible: step.nothingToGrant
            text: QT_TR_NOOP("Nothing to set up: the X server gives Ferrovel the keyboard and pointer, and the mDNS daemon is running.")
        }
        // Closer around the picture while the line above takes its room, so the capabilities still
        // show whole in the window.
        Item {
            objectName: "welcomeHeroFrame"
            readonly property real frameHeight: step.nothingToGrant ? 152 : 168
            readonly property real gap: step.nothingToGrant ? 10 : 18
            Layout.fillWidth: true
            Layout.minimumHeight: frameHeight
            Layout.preferredHeight: frameHeight
            Layout.topMargin: gap
            Layout.bottomMargin: gap
            SeamHero {
                objectName: "welcomeHero"
                anchors.centerIn: parent
                width: 300
                height: 150
            }
        }
        CapabilityChips {
            objectName: "welcomeChips"
            Layout.fillWidth: true
            // Its ideal height: neither squeezed nor stretched.
            Layout.fillHeight: false
            Layout.minimumHeight: implicitHeight
            Layout.maximumHeight: implicitHeight
        }
    }
}
