import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// The last report that left this Mac, as the very document that was sent (a long log shown by its
// tail), and "Close", which Return presses too. It never sends, edits or deletes anything.
FocusScope {
    id: view

    // The document, computed once off the main queue; shown verbatim, never as markup.
    property string text: ""
    property bool ready: false
    property bool truncated: false

    signal dismissed()

    implicitWidth: 520
    implicitHeight: column.implicitHeight + 40
    focus: true

    Keys.onReturnPressed: view.dismissed()
    Keys.onEnterPressed: view.dismissed()

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: view.width - 40
        spacing: 12

        Text {
            objectName: "lastSentTitle"
            text: qsTr("Last sent report")
            textFormat: Text.PlainText
            font: Type.style("headline")
            color: Brand.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("The exact bytes Ferrovel sent — not a re-rendering, not a reconstruction.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("callout")
            color: Brand.secondary
        }
        Text {
            objectName: "lastSentTruncationNote"
            visible: view.ready && view.truncated
            Layout.fillWidth: true
            text: qsTr("Showing the most recent %1 characters of the log. The full log is what was sent.").arg(20000)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("caption")
            color: Brand.secondary
        }
        ScrollView {
            id: scroller
            objectName: "lastSentScroller"
            Layout.fillWidth: true
            Layout.preferredHeight: 300
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            TextEdit {
                objectName: "lastSentText"
                visible: view.ready
                width: scroller.availableWidth
                text: view.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                horizontalAlignment: TextEdit.AlignLeft
                font: Type.font(10, Font.Normal, "monospaced")
                color: Brand.ink
                selectionColor: Appearance.accent
                selectedTextColor: Brand.card
            }
            Row {
                visible: !view.ready
                spacing: 6
                BusyIndicator {
                    running: parent.visible
                    width: 14
                    height: 14
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Preparing preview…")
                    textFormat: Text.PlainText
                    font: Type.style("caption")
                    color: Brand.secondary
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Item {
                Layout.fillWidth: true
            }
            BrandPrimaryButton {
                objectName: "lastSentClose"
                text: qsTr("Close")
                onClicked: view.dismissed()
            }
        }
    }
}
