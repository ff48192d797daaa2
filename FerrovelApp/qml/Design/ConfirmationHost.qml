import QtQuick
import Ferrovel.Design

// Placed in a view to ask its slot's questions the way the surface asks for: as a dialog in the
// view's window (the default), or, for a floating surface, as an alert after the surface is
// dismissed.
Item {
    id: host

    property ConfirmationSlot slot

    readonly property bool floating: Surface.confirmationPresentation === Surface.Floating

    ConfirmationRouter {
        id: router
        slot: host.slot
        floating: host.floating
        dismissHost: host.Surface.dismissHost
    }

    ConfirmationSheet {
        slot: host.slot
        enabledHere: !host.floating
    }
}
