import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Ferrovel.Design

// A slot's question as a modal dialog inside the view's window: title and message, then the
// confirming button and "Cancel". Escape, or any other way the dialog goes away, cancels.
Popup {
    id: sheet

    property ConfirmationSlot slot
    property bool enabledHere: true

    readonly property bool wanted: enabledHere && slot !== null && slot.hasPrompt

    objectName: "confirmationSheet"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 18
    width: Math.min(340, parent ? parent.width - 40 : 340)

    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()
    // Closed without a button: the slot still holds the question.
    onClosed: if (enabledHere && slot && slot.hasPrompt) slot.cancel()

    background: Rectangle {
        radius: 10
        color: Brand.card
        border.width: 1
        border.color: Brand.line
    }

    contentItem: Column {
        spacing: 10

        Text {
            objectName: "confirmationTitle"
            width: parent.width
            visible: text.length > 0
            text: sheet.slot ? sheet.slot.title : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("headline")
            color: Brand.ink
        }
        Text {
            objectName: "confirmationMessage"
            width: parent.width
            visible: text.length > 0
            text: sheet.slot ? sheet.slot.message : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("callout")
            color: Brand.ink2
        }
        Row {
            objectName: "confirmationButtons"
            anchors.right: parent.right
            spacing: 8
            layoutDirection: Qt.RightToLeft

            BrandSecondaryButton {
                objectName: "confirmationConfirm"
                text: sheet.slot ? sheet.slot.confirmLabel : ""
                textColor: sheet.slot && sheet.slot.isDestructive ? Brand.systemRed : Brand.ink
                onClicked: sheet.slot.confirm()
            }
            BrandSecondaryButton {
                objectName: "confirmationCancel"
                text: qsTr("Cancel")
                onClicked: sheet.slot.cancel()
            }
        }
    }
}
