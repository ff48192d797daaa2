import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// The last onboarding step: setup is over, how many Macs are paired, and where the application lives
// from now on. Keeps no state. Give it a width; it is as tall as its content.
Item {
    id: step

    // The number of paired Macs; below 0 counts as none.
    property int pairedCount: 0
    readonly property int count: Math.max(pairedCount, 0)

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    OnboardingWindowModel { id: texts }

    // The two closing lines: centred, two points between lines, as tall as they wrap.
    component ClosingText: Text {
        id: closing
        property real points: 13.5
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: metrics.font
        lineHeightMode: Text.FixedHeight
        lineHeight: metrics.lineSpacing + 2
        FontMetrics {
            id: metrics
            font: Type.font(closing.points)
        }
    }

    ColumnLayout {
        id: column

        width: step.width
        spacing: 10

        OnboardingEyebrow {
            objectName: "doneEyebrow"
            Layout.fillWidth: true
            text: QT_TR_NOOP("Ready")
        }
        OnboardingTitle {
            objectName: "doneTitle"
            Layout.fillWidth: true
            text: QT_TR_NOOP("You're all set")
        }
        OnboardingSubtitle {
            objectName: "doneSubtitle"
            Layout.fillWidth: true
            text: texts.doneSubtitle(step.count)
        }
        Column {
            objectName: "doneSealColumn"
            Layout.fillWidth: true
            Layout.topMargin: 22
            Layout.bottomMargin: 22
            spacing: 14
            SuccessSeal {
                objectName: "successSeal"
                anchors.horizontalCenter: parent.horizontalCenter
            }
            PairedPill {
                objectName: "pairedPill"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: step.count >= 1
                count: step.count
            }
        }
        ClosingText {
            objectName: "doneMenuBarText"
            points: 13.5
            color: Brand.ink2
            text: qsTr("Ferrovel lives in your menu bar. Click the keyboard icon to pair, connect, or quit.")
        }
        ClosingText {
            objectName: "doneReportText"
            points: 11.5
            color: Brand.ink3
            text: qsTr("If Ferrovel quits unexpectedly, the next launch will ask whether to send an anonymous report. Nothing is sent unless you agree.")
        }
    }
}
