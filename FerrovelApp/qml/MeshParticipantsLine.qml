import QtQuick
import Ferrovel.Design

// How many of the mesh's Macs are in each state, on as many lines as the width needs.
Text {
    // The model's participants, or a list of {peerID, state}.
    property var participants: []

    text: MeshParticipants.lineText(participants)
    textFormat: Text.PlainText
    wrapMode: Text.WordWrap
    font: Type.font(10.5)
    color: Brand.ink3
}
