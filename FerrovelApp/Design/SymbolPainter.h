#pragma once
#include <QColor>
#include <QPainterPath>
#include <QRectF>

#include <optional>
#include <string_view>

class QPainter;

namespace ferrovel {

// Draws the symbols of the shared look from C++ (where no view is at hand, as for a drag image), as
// Symbol.qml draws them: the glyph's 24-unit grid scaled into the rectangle, strokes with round caps
// and joins, cutouts erasing what came before.
namespace SymbolPainter {

// The path of SVG path data as the symbol table writes it: absolute M, L, H, V, C, Q, A and Z
// commands. None for data it cannot read.
std::optional<QPainterPath> pathFromData(std::string_view data);
// Draws the named symbol into the rectangle; false, drawing nothing, for a name the table lacks.
bool draw(QPainter& painter, std::string_view name, const QRectF& into, const QColor& color);

}  // namespace SymbolPainter

}  // namespace ferrovel
