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
    readonly property real shadowMargin: 28
    readonly property size cardSize: Qt.size(520, 560)
    // Where a title bar's close button sits, and where ours goes: 10 right of and 10 below it.
    readonly property point closeButtonOrigin: Qt.point(8 + 10, 7 + 10)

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
            objectName: "onboardingContent"
            anchors.fill: parent
            anchors.margins: 1
            sourceComponent: frame.content
        }

        RoundIconButton {
            objectName: "onboardingCloseButton"
            x: frame.closeButtonOrigin.x
            y: frame.closeButtonOrigin.y
            symbol: "xmark"
            helpText: qsTr("Close")
            accessibleName: helpText
            onClicked: frame.close()
        }
    }
}
