import QtQuick
import Ferrovel.Design

// A window material. No blur behind windows here: each material is its palette fill.
Rectangle {
    // "regular", "window", "underWindowBackground" or "sidebar".
    property string material: "regular"

    color: material === "sidebar" ? Brand.field
         : (material === "window" || material === "underWindowBackground") ? Brand.line2
         : Brand.card
}
