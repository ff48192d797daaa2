#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <optional>
#include <string_view>
#include <vector>

namespace ferrovel {

// One stroke or fill of a symbol: SVG path data on a 24 x 24 unit grid.
struct SymbolPath {
    std::string_view data;
    // Filled when true, else stroked with round caps and joins at `lineWidth` units.
    bool filled = false;
    double lineWidth = 0;
    // Erases what the paths before it drew (the check cut out of a filled circle).
    bool cutout = false;
};

// Our own symbol glyphs, by the names the views use ("globe", "chevron.right").
namespace SymbolTable {
// The glyph's paths; nothing for a name the table lacks.
std::optional<std::vector<SymbolPath>> glyph(std::string_view name);
std::vector<std::string_view> names();
}  // namespace SymbolTable

// The table as Symbol views read it. Logs an unknown name once per name.
class Symbols : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A list of {data, filled, lineWidth, cutout}; empty for an unknown name.
    Q_INVOKABLE QVariantList paths(const QString& name);
    Q_INVOKABLE bool has(const QString& name) const;

private:
    QSet<QString> reportedUnknown_;
};

}  // namespace ferrovel
