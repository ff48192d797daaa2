/*
 * Hands the mark geometry to QML as nested maps. Each call builds a fresh geometry object from its
 * arguments and copies the fields out through point() and rect(), so nothing is cached and a view
 * has to call again when its size changes. The keys are the contract with the QML side: a renamed
 * key reads there as undefined and does not stop the build.
 */
#include "FerrovelApp/Design/Marks.h"

#include <QVariantList>

#include "FerrovelApp/Design/MarkGeometry.h"

namespace ferrovel {
namespace {

QVariantMap point(const MarkPoint& p) {
    return {{QStringLiteral("x"), p.x}, {QStringLiteral("y"), p.y}};
}

QVariantMap rect(const MarkRect& r) {
    return {{QStringLiteral("x"), r.x},
            {QStringLiteral("y"), r.y},
            {QStringLiteral("width"), r.width},
            {QStringLiteral("height"), r.height}};
}

}  // namespace

// The triangle keeps the order upper-left, tip, lower-left, and views reach its points by position
// in the list.
QVariantMap Marks::glyph(double width, double height) const {
    const CMarkGeometry g(width, height);
    return {
        {QStringLiteral("d"), g.d},
        {QStringLiteral("ring"), rect(g.ring)},
        {QStringLiteral("stroke"), g.stroke},
        {QStringLiteral("inset"), g.inset},
        {QStringLiteral("gapEndDegrees"), g.gapEndDegrees},
        {QStringLiteral("triangle"),
         QVariantList{point(g.triangle[0]), point(g.triangle[1]), point(g.triangle[2])}},
    };
}

// The glyph's own geometry is left out of the map; it comes from glyph() called with the width and
// height of glyphFrame, and its coordinates must then be shifted by the frame's x and y. For size
// 100 that means glyph(70, 70) shifted by (15, 15).
QVariantMap Marks::mark(double size) const {
    const FerrovelMarkGeometry g(size);
    return {
        {QStringLiteral("size"), g.size},
        {QStringLiteral("tileRadius"), g.tileRadius},
        {QStringLiteral("glyphFrame"), rect(g.glyphFrame)},
        {QStringLiteral("tileGradientCentre"), point(g.tileGradientCentre)},
        {QStringLiteral("tileGradientRadius"), g.tileGradientRadius},
    };
}

}  // namespace ferrovel
