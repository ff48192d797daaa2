import QtQuick
import QtQuick.Window
import QtQuick.Templates as T
import Ferrovel.Design

// The onboarding window: a frameless, see-through window holding one card of 520 by 560 points with
// rounded corners, a hairline border in the appearance's line colour and a soft shadow in the margin
// around it, the content filling the card, and the window's own close button near its top-left corner.
Window {
    id: frame

    // The onboarding view; the frame shows nothing without one.
    property Component content
    // The onboarding view model and the central app model, handed to a content view that has them.
    property QtObject model: null
    property QtObject pairing: null
    // None without a compositing manager, where a see-through margin would paint black.
    property real shadowMargin: 28
    readonly property size cardSize: Qt.size(520, 560)
    // Where a title bar's close button sits, and where ours goes: 10 right of and 10 below it.
    readonly property point closeButtonOrigin: Qt.point(8 + 10, 7 + 10)
    // How far down the content must start to clear the close button (content coordinates), handed to
    // a content view that has a `topClearance`.
    readonly property real contentTopClearance: closeButton.y + closeButton.height - 1 + 6

    title: qsTr("Set Up Ferrovel")
    width: cardSize.width + 2 * shadowMargin
    height: cardSize.height + 2 * shadowMargin
    color: "transparent"

    ChromelessWindow {
        showsMinimizeZoom: false
    }

    PanelShadow {
        anchors.fill: parent
        cardRect: Qt.rect(card.x, card.y, card.width, card.height)
        cornerRadius: card.radius
    }

    Rectangle {
        id: card
        objectName: "onboardingCard"
        x: frame.shadowMargin
        y: frame.shadowMargin
        width: frame.cardSize.width
        height: frame.cardSize.height
        radius: 26
        color: Brand.card
        border.width: 1
        border.color: Brand.line
        clip: true

        Loader {
            id: contentLoader
            objectName: "onboardingContent"
            anchors.fill: parent
            anchors.margins: 1
            sourceComponent: frame.content
        }

        RoundIconButton {
            id: closeButton
            objectName: "onboardingCloseButton"
            x: frame.closeButtonOrigin.x
            y: frame.closeButtonOrigin.y
            symbol: "xmark"
            helpText: qsTr("Close")
            accessibleName: helpText
            onClicked: frame.close()
        }
    }

    // Escape closes the window as its close button does.
    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: frame.close()
    }

    Binding {
        target: contentLoader.item
        property: "topClearance"
        value: frame.contentTopClearance
        when: contentLoader.item !== null && contentLoader.item.hasOwnProperty("topClearance")
    }
    Binding {
        target: contentLoader.item
        property: "model"
        value: frame.model
        when: contentLoader.item !== null && contentLoader.item.hasOwnProperty("model")
    }
    Binding {
        target: contentLoader.item
        property: "pairing"
        value: frame.pairing
        when: contentLoader.item !== null && contentLoader.item.hasOwnProperty("pairing")
    }
}
