import QtQuick
import Ferrovel.Design

// The application mark: the glyph, optionally on its dark rounded tile, in a `size` square.
Item {
    id: root

    property real size: 64
    property bool tile: false
    // The tile's corner radius; the mark's own proportion unless a host asks for another.
    property real tileRadius: geometry.tileRadius

    readonly property var geometry: Marks.mark(size)

    implicitWidth: size
    implicitHeight: size

    GradientTile {
        objectName: "markTile"
        anchors.fill: parent
        visible: root.tile
        radial: true
        centre: Qt.point(root.geometry.tileGradientCentre.x, root.geometry.tileGradientCentre.y)
        spread: root.geometry.tileGradientRadius
        startColor: Brand.markTileCentre
        endColor: Brand.markTileEdge
        radius: root.tileRadius
    }

    CMark {
        objectName: "markGlyph"
        x: root.geometry.glyphFrame.x
        y: root.geometry.glyphFrame.y
        width: root.geometry.glyphFrame.width
        height: root.geometry.glyphFrame.height
    }
}
