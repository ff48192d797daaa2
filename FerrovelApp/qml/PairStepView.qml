import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// The third onboarding step: pair a first Mac right here, through the live pairing section with
// every option off, or skip. Keeps no state; a press of "Skip for now" leaves through `skip`. Give it
// a width; it is as tall as its content.
Item {
    id: step

    // The central app model the pairing section follows.
    property QtObject pairing: null

    signal skip()

    // Pairing cannot work on this Mac (its identity could not be made): the step says so rather than
    // invite a pairing, and the section below shows why.
    readonly property bool pairingUnavailable: pairSection.section.items.indexOf("setupError") >= 0

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column

        width: step.width
        spacing: 10

        OnboardingEyebrow {
            objectName: "pairEyebrow"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Pair")
        }
        OnboardingTitle {
            objectName: "pairTitle"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Pair a Mac")
        }
        OnboardingSubtitle {
            objectName: "pairSubtitle"
            Layout.fillWidth: true
            text: step.pairingUnavailable
                  ? QT_TR_NOOP("This Mac can't pair until the problem below is fixed. You can skip this step and pair later.")
                  : QT_TR_NOOP("Open Ferrovel on your other Mac too. When it appears, pair it — then confirm the words match on both.")
        }
        LivePairingSection {
            id: pairSection
            objectName: "pairStepSection"
            Layout.fillWidth: true
            Layout.topMargin: 4
            pairing: step.pairing
            showsPermissionRecovery: false
            contentInset: 0
            showsFingerprint: false
            confirmsUnpair: false
            collapsibleAvailable: false
            showsPairingFailure: true
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            OnboardingGhostButton {
                objectName: "skipPairingButton"
                text: qsTr("Skip for now")
                onClicked: step.skip()
            }
        }
    }
}
