import QtQuick
import Ferrovel.Design

// This Mac holds the pointer locked to its screens: how to unlock it with the hotkey, and an Unlock
// button. Read out as one element.
AmberNoticeCard {
    id: card
    objectName: "pointerLockCard"

    // The lock hotkey as shown (a globe key becomes its symbol).
    property string hotkeyDisplay

    signal unlock()

    readonly property string headline: qsTr("Pointer locked to this Mac")
    // "Press %1 to unlock" around the chord.
    readonly property var hintParts: qsTr("Press %1 to unlock").split("%1")

    Accessible.role: Accessible.Grouping
    Accessible.name: headline + ". " + qsTr("Press %1 to unlock").arg(Chords.displayText(hotkeyDisplay))

    Item {
        width: card.contentWidth
        implicitHeight: Math.max(icon.height, texts.implicitHeight, unlockButton.implicitHeight)
        height: implicitHeight

        Symbol {
            id: icon
            objectName: "noticeSymbol"
            anchors.verticalCenter: parent.verticalCenter
            name: "lock.fill"
            color: Brand.amber
        }
        Column {
            id: texts
            objectName: "pointerLockTexts"
            x: icon.width + 8
            // A spacer of at least 4 before the button.
            width: Math.max(0, unlockButton.x - 4 - x)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1
            Text {
                objectName: "pointerLockHeadline"
                width: parent.width
                text: card.headline
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font: Type.font(11.5, Font.DemiBold)
                color: Brand.ink
                Accessible.ignored: true
            }
            Flow {
                objectName: "pointerLockHint"
                width: parent.width
                Accessible.ignored: true
                Text {
                    text: card.hintParts[0]
                    textFormat: Text.PlainText
                    font: Type.font(11)
                    color: Brand.ink2
                }
                ChordText {
                    objectName: "pointerLockChord"
                    chord: card.hotkeyDisplay
                    font: Type.font(11)
                    color: Brand.ink2
                }
                Text {
                    text: card.hintParts.length > 1 ? card.hintParts[1] : ""
                    textFormat: Text.PlainText
                    font: Type.font(11)
                    color: Brand.ink2
                }
            }
        }
        BrandSecondaryButton {
            id: unlockButton
            objectName: "unlockButton"
            x: parent.width - width
            anchors.verticalCenter: parent.verticalCenter
            small: true
            text: qsTr("Unlock")
            onClicked: card.unlock()
        }
    }
}
