import QtQuick
import Ferrovel.Design

// The edge peek: a band of glass along one screen edge, strongest just inside the edge and fading
// inwards, with a thin line of glass on the edge itself. The panel is as deep as the band; the
// controller sets the edge, the level the peek fades to and how long the fade takes.
Item {
    id: view
    objectName: "edgePeek"

    // "left", "right", "top" or "bottom".
    property string edge: "left"
    // Thickness of the line on the edge.
    property real hairline: 2
    property real level: 1
    property int fadeMillis: 0

    readonly property bool acrossX: edge === "left" || edge === "right"
    // The band runs from the edge inwards: from the far side for right and bottom.
    readonly property bool fromFarSide: edge === "right" || edge === "bottom"
    // No blur behind windows here: the glass is its palette fill.
    readonly property color glass: Brand.card

    function glassAt(alpha) {
        return Brand.alpha(glass, glass.a * alpha)
    }

    opacity: level
    Behavior on opacity {
        NumberAnimation { duration: view.fadeMillis }
    }

    Rectangle {
        objectName: "peekBand"
        anchors.fill: parent
        gradient: Gradient {
            orientation: view.acrossX ? Gradient.Horizontal : Gradient.Vertical
            GradientStop { position: 0; color: view.glassAt(0) }
            GradientStop {
                position: view.fromFarSide ? 0.58 : 0.14
                color: view.glassAt(view.fromFarSide ? 0.2 : 0.5)
            }
            GradientStop {
                position: view.fromFarSide ? 0.86 : 0.42
                color: view.glassAt(view.fromFarSide ? 0.5 : 0.2)
            }
            GradientStop { position: 1; color: view.glassAt(0) }
        }
    }

    Rectangle {
        objectName: "peekLine"
        color: view.glass
        x: view.edge === "right" ? view.width - width : 0
        y: view.edge === "bottom" ? view.height - height : 0
        width: view.acrossX ? view.hairline : view.width
        height: view.acrossX ? view.height : view.hairline
    }
}
