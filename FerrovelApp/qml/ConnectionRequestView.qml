import QtQuick
import Ferrovel.Design

// Another Mac asks to pair: its name, the words to compare with the ones it shows, Deny (Escape) and
// Pair (no key: pairing takes a deliberate click). Without a request it is a clear 380 × 1 strip, so a
// panel about to close shows nothing stale.
Rectangle {
    id: view

    property bool hasRequest: false
    property string deviceName
    property string initials
    property var words: []
    // False while Pair takes no press yet; the button then looks disabled.
    property bool pairArmed: true
    // What the last announcement said, for assistive technology.
    property string accessibleAnnouncement

    signal pairClicked()
    signal denyClicked()

    implicitWidth: 380
    implicitHeight: hasRequest ? content.implicitHeight + 8 + 20 : 1
    width: implicitWidth
    height: implicitHeight
    color: hasRequest ? Brand.field : "transparent"

    Accessible.role: Accessible.Dialog
    Accessible.name: qsTr("Connection Request")
    Accessible.description: accessibleAnnouncement

    Keys.onEscapePressed: event => {
        if (view.hasRequest)
            view.denyClicked();
    }
    // Return presses the button the keyboard is on; on none, it answers nothing.
    function pressFocusedButton() {
        if (!view.hasRequest)
            return;
        if (pairButton.activeFocus && pairButton.enabled)
            view.pairClicked();
        else if (denyButton.activeFocus)
            view.denyClicked();
    }
    Keys.onReturnPressed: view.pressFocusedButton()
    Keys.onEnterPressed: view.pressFocusedButton()

    Column {
        id: content
        objectName: "requestContent"
        visible: view.hasRequest
        x: 20
        y: 8
        width: view.width - 40
        spacing: 16

        Row {
            objectName: "requestHeader"
            spacing: 12

            BrandAvatar {
                objectName: "requestAvatar"
                anchors.verticalCenter: parent.verticalCenter
                initials: view.initials
                size: 46
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    objectName: "requestName"
                    width: content.width - 58
                    text: view.deviceName
                    textFormat: Text.PlainText
                    // Whole, however long: this is where the user tells which Mac is asking.
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    font: Type.font(16, Font.DemiBold)
                    color: Brand.ink
                    // Read out too: a reader needs to hear which Mac asks as much as the words.
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "requestSubtitle"
                    text: qsTr("wants to connect to this Mac")
                    textFormat: Text.PlainText
                    font: Type.font(12.5)
                    color: Brand.ink2
                }
            }
        }

        Rectangle {
            objectName: "requestWordsBox"
            width: content.width
            height: wordsColumn.implicitHeight + 24
            radius: 11
            color: Brand.card
            border.width: 1
            border.color: Brand.line

            Column {
                id: wordsColumn
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 9

                Text {
                    objectName: "requestWordsTitle"
                    width: parent.width
                    text: qsTr("Confirm these words match on the other Mac:")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Type.font(12)
                    color: Brand.ink2
                }
                Flow {
                    objectName: "requestWords"
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: view.words
                        delegate: MonoKeyChip {
                            required property var modelData
                            objectName: "requestWord"
                            text: modelData
                            selectable: true
                        }
                    }
                }
            }
        }

        Row {
            objectName: "requestButtons"
            anchors.right: parent.right
            spacing: 8

            BrandSecondaryButton {
                id: denyButton
                objectName: "requestDeny"
                text: qsTr("Deny")
                onClicked: view.denyClicked()
            }
            BrandPrimaryButton {
                id: pairButton
                objectName: "requestPair"
                text: qsTr("Pair")
                enabled: view.pairArmed
                opacity: enabled ? (down ? 0.8 : 1.0) : 0.45
                onClicked: view.pairClicked()
            }
        }
    }
}
