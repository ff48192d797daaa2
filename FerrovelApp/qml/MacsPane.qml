import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// The Macs pane: the screen arrangement editor above the list of paired and nearby Macs, on one page
// that scrolls on a short window. No background of its own: the window's shows through.
Item {
    id: pane

    // The central app model, handed to the arrangement editor and the list.
    property QtObject pairing: null
    // The live list's state, shown with this pane's choices: the permission recovery banner, no inset, no
    // fingerprints, unpairing confirmed, and Available as a plain list.
    readonly property PairingSectionModel section: pairingSection.section

    implicitWidth: 580
    implicitHeight: column.implicitHeight

    Flickable {
        id: scroller
        objectName: "macsPaneScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        clip: true
        ScrollBar.vertical: ScrollBar {
            objectName: "macsPaneScrollBar"
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: column
            objectName: "macsPaneColumn"
            width: scroller.width
            spacing: 22
            leftPadding: 20
            rightPadding: 20
            topPadding: 18
            bottomPadding: 18

            ArrangementEditorView {
                objectName: "macsArrangementEditor"
                width: column.width - column.leftPadding - column.rightPadding
                height: Math.max(300, implicitHeight)
                pairing: pane.pairing
            }

            LivePairingSection {
                id: pairingSection
                objectName: "macsPairingSection"
                width: column.width - column.leftPadding - column.rightPadding
                pairing: pane.pairing
                showsPermissionRecovery: true
                contentInset: 0
                showsFingerprint: false
                confirmsUnpair: true
                collapsibleAvailable: false
                showsPairingFailure: true
                sectionTitles: true
            }
        }
    }
}
