import QtQuick
import Ferrovel.Design

// The plate behind the menu-bar panel's card: a card tint under the regular material.
Item {
    id: glass

    property real cornerRadius: 16
    property real cardTintOpacity: 0.5

    Rectangle {
        objectName: "glassTint"
        anchors.fill: parent
        radius: glass.cornerRadius
        color: Brand.card
        opacity: 0.9 * glass.cardTintOpacity
    }

    VibrancyBackground {
        objectName: "glassMaterial"
        anchors.fill: parent
        radius: glass.cornerRadius
        material: "regular"
    }
}
