import QtQuick
import Ferrovel.Design

// Locks the pointer to this Mac or unlocks it; while another Mac holds the lock it is dimmed and
// takes no clicks. `lockState` is a PointerLock state (PointerLock.lock(chord) ...).
RoundIconButton {
    id: control

    property var lockState: PointerLock.lock("")

    readonly property string kind: lockState ? lockState.kind : "lock"

    symbol: kind === "lock" ? "lock.open" : "lock.fill"
    symbolColor: kind === "unlock" ? Brand.amber : Brand.ink2
    fillColor: kind === "unlock" ? Brand.amber : Brand.field
    fillOpacity: kind === "unlock" ? (hovered ? 0.2 : 0.12) : kind === "lock" ? (hovered ? 1.0 : 0.55) : 0.55
    borderColor: kind === "unlock" ? Brand.alpha(Brand.amber, 0.34) : Brand.line
    labelOpacity: kind === "heldBy" ? 0.45 : 1.0
    enabled: kind !== "heldBy"
    helpText: lockState ? lockState.helpText : ""
    accessibleName: lockState ? lockState.accessibilityLabel : ""
}
