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

    Canvas {
        id: tileCanvas
        objectName: "markTile"
        anchors.fill: parent
        visible: root.tile
        renderStrategy: Canvas.Immediate

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const g = root.geometry;
            const gradient = ctx.createRadialGradient(g.tileGradientCentre.x, g.tileGradientCentre.y, 0,
                                                      g.tileGradientCentre.x, g.tileGradientCentre.y,
                                                      g.tileGradientRadius);
            gradient.addColorStop(0, Brand.markTileCentre);
            gradient.addColorStop(1, Brand.markTileEdge);
            ctx.fillStyle = gradient;
            ctx.beginPath();
            ctx.roundedRect(0, 0, g.size, g.size, root.tileRadius, root.tileRadius);
            ctx.fill();
        }
        onWidthChanged: requestPaint()
        Connections {
            target: root
            function onTileRadiusChanged() { tileCanvas.requestPaint(); }
        }
    }

    CMark {
        objectName: "markGlyph"
        x: root.geometry.glyphFrame.x
        y: root.geometry.glyphFrame.y
        width: root.geometry.glyphFrame.width
        height: root.geometry.glyphFrame.height
    }
}
