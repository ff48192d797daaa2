import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// The notices of the open-source software Ferrovel uses, shown as they are written: a headline, the
// text in a scrolling area (empty until it is read, and when it cannot be), and "Close", which Return
// presses too.
FocusScope {
    id: view

    // The notices; shown verbatim, never as markup.
    property string notices: ""

    signal dismissed()

    implicitWidth: 560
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
            objectName: "acknowledgementsTitle"
            text: qsTr("Acknowledgements")
            textFormat: Text.PlainText
            font: Type.style("headline")
            color: Brand.ink
        }
        ScrollView {
            id: scroller
            objectName: "acknowledgementsScroller"
            Layout.fillWidth: true
            Layout.preferredHeight: 360
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            TextEdit {
                objectName: "acknowledgementsText"
                width: scroller.availableWidth
                text: view.notices
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignLeft
                font: Type.font(10, Font.Normal, "monospaced")
                color: Brand.ink
                selectionColor: Appearance.accent
                selectedTextColor: Brand.card
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Item {
                Layout.fillWidth: true
            }
            BrandPrimaryButton {
                objectName: "acknowledgementsClose"
                text: qsTr("Close")
                onClicked: view.dismissed()
            }
        }
    }
}
