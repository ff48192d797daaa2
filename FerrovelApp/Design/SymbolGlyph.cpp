/*
 * Paints a named symbol as a Qt Quick item: the setters store a value, ask for a repaint and
 * notify, and paint() later hands name, colour and size to SymbolPainter.
 */
#include "FerrovelApp/Design/SymbolGlyph.h"

#include <QPainter>

#include "FerrovelApp/Design/SymbolPainter.h"
#include "FerrovelApp/Design/SymbolTable.h"

namespace ferrovel {

SymbolGlyph::SymbolGlyph(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void SymbolGlyph::setName(const QString& name) {
    if (name == name_)
        return;
    name_ = name;
    update();
    Q_EMIT nameChanged();
}

void SymbolGlyph::setColor(const QColor& color) {
    if (color == color_)
        return;
    color_ = color;
    update();
    Q_EMIT colorChanged();
}

bool SymbolGlyph::known() const {
    // Keeps the bytes alive while the view into them is in use.
    const QByteArray utf8 = name_.toUtf8();
    return SymbolTable::glyph(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())))
        .has_value();
}

void SymbolGlyph::paint(QPainter* painter) {
    // Without a name or an area there is nothing to scale the glyph into.
    if (name_.isEmpty() || width() <= 0 || height() <= 0)
        return;
    const QByteArray utf8 = name_.toUtf8();
    SymbolPainter::draw(*painter, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())),
                        QRectF(0, 0, width(), height()), color_);
}

}  // namespace ferrovel
