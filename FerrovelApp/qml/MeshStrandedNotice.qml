import QtQuick
import QtQuick.Layouts
import Ferrovel.Design

// This Mac's screens sit apart from every other Mac's in the shared layout: what that means, what
// came of the last fix (if anything) and the button that tries one. Give it a width; the texts wrap.
AmberTitledNoticeCard {
    id: notice

    // The last fix's trouble as its raw text ("stillStranded", "nothingToDock", "refused"); empty
    // for none.
    property string trouble

    signal fix()

    readonly property string outcome: ReachabilityNotices.outcomeLine(trouble)

    title: qsTr("The pointer can't reach another Mac from here")

    Text {
        objectName: "strandedDescription"
        Layout.fillWidth: true
        text: qsTr("The shared layout has this Mac's screens sitting apart from every other Mac's, so there is no edge for the pointer to cross.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        font: Type.font(11.5)
        color: Brand.ink
    }
    Text {
        objectName: "strandedOutcome"
        Layout.fillWidth: true
        visible: notice.outcome.length > 0
        text: notice.outcome
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        font: Type.font(11.5)
        color: Brand.amberInk
    }
    BrandPrimaryButton {
        objectName: "fixLayoutButton"
        Layout.topMargin: 2
        small: true
        text: qsTr("Fix layout")
        onClicked: notice.fix()
    }
}
