import QtQuick
import Ferrovel.Design

// Pauses or resumes input sharing. The caller passes the new `paused` value in after `clicked`.
RoundIconButton {
    id: control

    property bool paused: false

    symbol: paused ? "play.fill" : "pause.fill"
    symbolColor: paused ? Brand.amberInk : Brand.ink2
    fillColor: paused ? Brand.amber : Brand.field
    fillOpacity: paused ? (hovered ? 0.24 : 0.16) : (hovered ? 1.0 : 0.55)
    borderColor: paused ? Brand.alpha(Brand.amber, 0.45) : Brand.line
    helpText: paused ? qsTr("Resume input sharing") : qsTr("Pause input sharing")
    accessibleName: helpText
}
