import QtQuick
import QtQuick.Window
import Ferrovel.Design

// A stand-alone, application-modal alert: the title, the message and two buttons, the first the
// default (Return). Escape, or closing the window, answers with the cancelling button.
Window {
    id: alert

    property string promptTitle
    property string message
    property bool destructive: false
    property var buttonLabels: []
    property int confirmIndex: 0
    property int cancelIndex: 1

    signal answered(int index)

    objectName: "confirmationAlertWindow"
    title: promptTitle
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    width: 320
    height: content.implicitHeight + 40
    color: Brand.card

    onClosing: answered(cancelIndex)

    Item {
        anchors.fill: parent
        focus: true
        Keys.onReturnPressed: alert.answered(0)
        Keys.onEnterPressed: alert.answered(0)
        Keys.onEscapePressed: alert.answered(alert.cancelIndex)

        Column {
            id: content
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 10

            Symbol {
                objectName: "alertWarning"
                visible: alert.destructive
                name: "exclamationmark.triangle"
                pointSize: 28
                color: Brand.amber
            }
            FerrovelMark {
                visible: !alert.destructive
                size: 32
            }
            Text {
                objectName: "alertTitle"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: parent.width
                text: alert.promptTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Type.style("headline")
                color: Brand.ink
            }
            Text {
                objectName: "alertMessage"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: parent.width
                visible: text.length > 0
                text: alert.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Type.style("callout")
                color: Brand.ink2
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                layoutDirection: Qt.RightToLeft

                BrandPrimaryButton {
                    objectName: "alertButton0"
                    text: alert.buttonLabels.length > 0 ? alert.buttonLabels[0] : ""
                    onClicked: alert.answered(0)
                }
                BrandSecondaryButton {
                    objectName: "alertButton1"
                    text: alert.buttonLabels.length > 1 ? alert.buttonLabels[1] : ""
                    textColor: alert.destructive && alert.confirmIndex === 1 ? Brand.systemRed : Brand.ink
                    onClicked: alert.answered(1)
                }
            }
        }
    }
}
