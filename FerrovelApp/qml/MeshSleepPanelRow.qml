import QtQuick
import Ferrovel.Design

// The panel's place for the mesh sleep card: shown while mesh sleep sync is on and a paired Mac is
// connected, taking no room otherwise. It keeps the card's expansion while the panel shows it. The
// toggle asks for the opposite of the flag as it read at the click.
Item {
    id: slot

    property int connectedPairedPeerCount: 0
    property var participants: []
    property bool forceAwake: false
    property string powerProblem: ""
    property alias meshActionsExpanded: card.expanded

    signal setForceAwake(bool value)
    signal allowSleep()

    SettingBinding {
        id: meshSleepSync
        key: "app.ferrovel.advanced.meshSleepSyncEnabled"
        fallback: false
    }

    readonly property bool shown: MeshSleepCardRow.shown(meshSleepSync.value === true, connectedPairedPeerCount)

    visible: shown
    implicitWidth: card.implicitWidth
    implicitHeight: shown ? card.implicitHeight : 0

    MeshSleepActionsCard {
        id: card
        objectName: "meshSleepCard"
        width: slot.width
        participants: slot.participants
        forceAwake: slot.forceAwake
        powerProblem: slot.powerProblem
        outerHorizontalPadding: 8
        topPadding: 6
        bottomPadding: 6
        onToggleForceAwake: slot.setForceAwake(!slot.forceAwake)
        onAllowSleep: slot.allowSleep()
    }
}
