import QtQuick
import Ferrovel.Design

// The pairing section kept live over the central app model, shown with its host's choices: after any
// change of the model it shows the Macs afresh, and every gesture ends in the model. Give it a width;
// it is as tall as what it shows.
Item {
    id: root

    // The central app model; null shows the empty section.
    property QtObject pairing: null
    property bool showsPermissionRecovery: false
    property real contentInset: 0
    property bool showsFingerprint: false
    property bool confirmsUnpair: false
    property bool collapsibleAvailable: false
    // Why the last pairing failed, for a host without a banner of its own for it.
    property bool showsPairingFailure: false
    // Captions as a settings pane's section titles.
    property bool sectionTitles: false
    // The section's state, as the view shows it.
    readonly property PairingSectionModel section: live.section
    readonly property LivePairingAdapter adapter: live

    implicitHeight: view.implicitHeight
    height: implicitHeight

    LivePairingAdapter {
        id: live
        objectName: "livePairingAdapter"
        pairing: root.pairing
        showsPermissionRecovery: root.showsPermissionRecovery
        contentInset: root.contentInset
        showsFingerprint: root.showsFingerprint
        confirmsUnpair: root.confirmsUnpair
        collapsibleAvailable: root.collapsibleAvailable
        showsPairingFailure: root.showsPairingFailure
    }

    PairingSectionView {
        id: view
        objectName: "livePairingSectionView"
        width: root.width
        section: live.section
        sectionTitles: root.sectionTitles
    }
}
