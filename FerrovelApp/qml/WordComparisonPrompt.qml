import QtQuick
import Ferrovel.Design

// The pairing in progress: the words to compare with the other Mac, which the user can select and
// copy, and the two answers. Return answers "They match — Pair" while the prompt is shown.
Item {
    id: prompt

    property var words: []
    // Absent when undefined or null.
    property var peerName: null

    signal cancel()
    signal confirm()

    implicitWidth: card.implicitWidth + 16
    implicitHeight: card.implicitHeight

    Rectangle {
        id: card
        objectName: "wordPromptCard"
        x: 8
        width: prompt.width - 16
        height: content.implicitHeight + 24
        implicitWidth: content.implicitWidth + 24
        implicitHeight: content.implicitHeight + 24
        radius: 11
        color: Brand.alpha(Brand.brand, 0.07)
        border.width: 1
        border.color: Brand.alpha(Brand.brand, 0.55)

        Column {
            id: content
            x: 12
            y: 12
            width: card.width - 24
            spacing: 9

            Text {
                objectName: "wordPromptTitle"
                width: parent.width
                text: PeerRowLook.wordPromptTitle(prompt.peerName)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Type.font(12)
                color: Brand.ink2
                // Read out before the words: which Mac they are to be compared on.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Row {
                objectName: "wordPromptWords"
                spacing: 8
                Repeater {
                    model: prompt.words
                    delegate: MonoKeyChip {
                        required property var modelData
                        objectName: "wordPromptWord"
                        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                        text: modelData
                        selectable: true
                    }
                }
            }

            Row {
                id: buttons
                objectName: "wordPromptButtons"
                anchors.right: parent.right
                spacing: 8

                BrandSecondaryButton {
                    objectName: "wordPromptDiffer"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("They differ")
                    onClicked: prompt.cancel()
                }
                BrandPrimaryButton {
                    id: confirmButton
                    objectName: "wordPromptMatch"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("They match — Pair")
                    onClicked: prompt.confirm()

                    Shortcut {
                        objectName: "wordPromptReturn"
                        sequences: ["Return", "Enter"]
                        context: Qt.WindowShortcut
                        enabled: prompt.visible && confirmButton.enabled
                        onActivated: prompt.confirm()
                    }
                }
            }
        }
    }
}
