import QtQuick
import Ferrovel.Design

// The panel's mesh sleep card: who in the mesh is awake, and the actions to keep every Mac awake or
// to let this one sleep now. The host owns `expanded` and carries out both actions.
PanelDisclosureCard {
    id: card

    property var participants: []
    property bool forceAwake: false
    // Why keeping this Mac awake fails now; "" while it works.
    property string powerProblem: ""

    signal toggleForceAwake()
    signal allowSleep()

    systemImage: "powersleep"
    title: qsTr("Mesh Sleep Sync")
    badge: forceAwake ? qsTr("Kept awake") : null
    showsBrowsingSpinner: false

    // Shown folded too: a keep-awake that fails says so where the setting is.
    subtitle: Column {
        width: parent ? parent.width : implicitWidth
        MeshParticipantsLine {
            objectName: "meshParticipantsLine"
            width: parent.width
            participants: card.participants
            font: card.subtitleFont
            color: card.subtitleColor
        }
        Text {
            objectName: "meshPowerProblem"
            visible: card.powerProblem.length > 0
            width: parent.width
            text: card.powerProblem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: card.subtitleFont
            color: Brand.amberInk
        }
    }

    Column {
        width: parent ? parent.width : implicitWidth
        spacing: 3
        PanelMenuRow {
            objectName: "meshToggleRow"
            width: parent.width
            systemImage: card.forceAwake ? "bolt.slash.fill" : "bolt.fill"
            title: card.forceAwake ? qsTr("Stop Keeping Awake") : qsTr("Keep Mesh Awake")
            tint: card.forceAwake ? Brand.ink : Brand.brandInk
            onClicked: card.toggleForceAwake()
        }
        PanelMenuRow {
            objectName: "meshSleepRow"
            width: parent.width
            systemImage: "moon.fill"
            title: qsTr("Let this Mac sleep now")
            tint: Brand.ink
            onClicked: card.allowSleep()
        }
    }
}
