/*
 * Paints the mark on a rounded gradient tile and gathers one such picture for each entry of
 * `sizes` into a QIcon. Lengths come from FerrovelMarkGeometry and colours from the palette, so
 * each size is laid out and painted anew, not scaled from another. The tile goes down first, then
 * CMarkGlyph::draw puts the glyph over it.
 */
#include "FerrovelApp/Design/ApplicationIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>

#include "FerrovelApp/Design/Brand.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/CMarkGlyph.h"
#include "FerrovelApp/Design/MarkGeometry.h"

namespace ferrovel::ApplicationIcon {

QImage image(int size) {
    QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are uninitialised: without this the corners outside the rounded tile
    // would show garbage.
    picture.fill(Qt::transparent);
    if (size <= 0)
        return picture;
    // The tile is dark in either appearance: the glyph takes the colours it has on dark.
    constexpr bool onDark = true;
    const FerrovelMarkGeometry mark(size);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient tileGradient(QPointF(mark.tileGradientCentre.x, mark.tileGradientCentre.y),
                                 mark.tileGradientRadius);
    tileGradient.setColorAt(0, toQColor(BrandPalette::resolve(BrandEntry::markTileCentre, onDark)));
    tileGradient.setColorAt(1, toQColor(BrandPalette::resolve(BrandEntry::markTileEdge, onDark)));
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, size, size), mark.tileRadius, mark.tileRadius);
    painter.fillPath(tile, QBrush(tileGradient));
    // CMarkGlyph::draw works from the painter's origin, so the origin moves to the glyph frame's
    // corner, and only once the tile is filled.
    painter.translate(mark.glyphFrame.x, mark.glyphFrame.y);
    CMarkGlyph::draw(painter, QSizeF(mark.glyphFrame.width, mark.glyphFrame.height),
                     toQColor(BrandPalette::resolve(BrandEntry::g1, onDark)),
                     toQColor(BrandPalette::resolve(BrandEntry::g2, onDark)),
                     toQColor(BrandPalette::resolve(BrandEntry::cream, onDark)));
    return picture;
}

QIcon icon() {
    QIcon icon;
    for (const int size : sizes)
        icon.addPixmap(QPixmap::fromImage(image(size)));
    return icon;
}

}  // namespace ferrovel::ApplicationIcon
