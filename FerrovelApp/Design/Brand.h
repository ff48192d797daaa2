/*
 * Gives QML the palette as a singleton of read-only colour properties. Each colour getter passes
 * its BrandEntry to color(), which resolves it for the appearance in force, and the one signal
 * colorsChanged notifies for every property. A new entry with a property needs the property and
 * its getter here, besides its enumerator, list entry and table row in the palette. The notch
 * panel's green, yellow, red, gray and orange have no property, so views reach them through
 * named().
 */
#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include "FerrovelApp/Design/BrandPalette.h"

class QQmlEngine;
class QJSEngine;

namespace ferrovel {

class Appearance;

// Carries the opacity over with the channels. It needs no Brand: the application icon uses it on
// entries it resolves as dark itself.
QColor toQColor(const BrandColor& color);

// The palette as views read it: each entry a colour under the current appearance, changing with it.
class Brand : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor ink READ ink NOTIFY colorsChanged)
    Q_PROPERTY(QColor ink2 READ ink2 NOTIFY colorsChanged)
    Q_PROPERTY(QColor ink3 READ ink3 NOTIFY colorsChanged)
    Q_PROPERTY(QColor line READ line NOTIFY colorsChanged)
    Q_PROPERTY(QColor line2 READ line2 NOTIFY colorsChanged)
    Q_PROPERTY(QColor card READ card NOTIFY colorsChanged)
    Q_PROPERTY(QColor field READ field NOTIFY colorsChanged)
    Q_PROPERTY(QColor brand READ brand NOTIFY colorsChanged)
    Q_PROPERTY(QColor brandInk READ brandInk NOTIFY colorsChanged)
    Q_PROPERTY(QColor g1 READ g1 NOTIFY colorsChanged)
    Q_PROPERTY(QColor g2 READ g2 NOTIFY colorsChanged)
    Q_PROPERTY(QColor sel READ sel NOTIFY colorsChanged)
    Q_PROPERTY(QColor selInk READ selInk NOTIFY colorsChanged)
    Q_PROPERTY(QColor green READ green NOTIFY colorsChanged)
    Q_PROPERTY(QColor greenInk READ greenInk NOTIFY colorsChanged)
    Q_PROPERTY(QColor amber READ amber NOTIFY colorsChanged)
    Q_PROPERTY(QColor amberInk READ amberInk NOTIFY colorsChanged)
    Q_PROPERTY(QColor screenPlate READ screenPlate NOTIFY colorsChanged)
    Q_PROPERTY(QColor screenPlateBorder READ screenPlateBorder NOTIFY colorsChanged)
    Q_PROPERTY(QColor cream READ cream NOTIFY colorsChanged)
    Q_PROPERTY(QColor rowFill READ rowFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor rowFillHover READ rowFillHover NOTIFY colorsChanged)
    Q_PROPERTY(QColor recorderFill READ recorderFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor primary READ primary NOTIFY colorsChanged)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY colorsChanged)
    Q_PROPERTY(QColor systemRed READ systemRed NOTIFY colorsChanged)
    Q_PROPERTY(QColor systemOrange READ systemOrange NOTIFY colorsChanged)
    Q_PROPERTY(QColor systemGreen READ systemGreen NOTIFY colorsChanged)
    Q_PROPERTY(QColor markTileCentre READ markTileCentre NOTIFY colorsChanged)
    Q_PROPERTY(QColor markTileEdge READ markTileEdge NOTIFY colorsChanged)
    Q_PROPERTY(QColor notchBody READ notchBody NOTIFY colorsChanged)
    Q_PROPERTY(QColor notchInk READ notchInk NOTIFY colorsChanged)
    // g1 then g2, top-leading to bottom-trailing.
    Q_PROPERTY(QVariantList gradient READ gradient NOTIFY colorsChanged)

public:
    // The appearance is borrowed, not owned. It must exist here, since its darkChanged is
    // connected at once, but it may be destroyed before this object.
    explicit Brand(Appearance& appearance, QObject* parent = nullptr);

    // For C++ callers, and for any entry, with a property or not. The entry's number indexes the
    // palette table, so it must be a real enumerator.
    QColor color(BrandEntry entry) const;
    // An entry by its name ("amberInk"); transparent, and logged, for a name the palette lacks.
    Q_INVOKABLE QColor named(const QString& name) const;
    QVariantList gradient() const;
    // The colour at an opacity (Brand.alpha(Brand.amber, 0.45)).
    Q_INVOKABLE QColor alpha(const QColor& color, double opacity) const;
    // A StatusTone's dot and label colours; transparent for a value that is no tone.
    Q_INVOKABLE QColor toneDot(int tone) const;
    // Keeps to the same range as toneDot: -1, or the count of tones itself, gives transparent.
    Q_INVOKABLE QColor toneLabel(int tone) const;

    // Worked out at each read: 0x1A1712 under light, 0xF4F0E9 under dark. A copy kept by C++ code
    // goes stale when the appearance changes.
    QColor ink() const { return color(BrandEntry::ink); }
    QColor ink2() const { return color(BrandEntry::ink2); }
    QColor ink3() const { return color(BrandEntry::ink3); }
    QColor line() const { return color(BrandEntry::line); }
    QColor line2() const { return color(BrandEntry::line2); }
    QColor card() const { return color(BrandEntry::card); }
    QColor field() const { return color(BrandEntry::field); }
    QColor brand() const { return color(BrandEntry::brand); }
    QColor brandInk() const { return color(BrandEntry::brandInk); }
    QColor g1() const { return color(BrandEntry::g1); }
    QColor g2() const { return color(BrandEntry::g2); }
    QColor sel() const { return color(BrandEntry::sel); }
    QColor selInk() const { return color(BrandEntry::selInk); }
    QColor green() const { return color(BrandEntry::green); }
    QColor greenInk() const { return color(BrandEntry::greenInk); }
    QColor amber() const { return color(BrandEntry::amber); }
    QColor amberInk() const { return color(BrandEntry::amberInk); }
    QColor screenPlate() const { return color(BrandEntry::screenPlate); }
    QColor screenPlateBorder() const { return color(BrandEntry::screenPlateBorder); }
    QColor cream() const { return color(BrandEntry::cream); }
    // Translucent, so it tints whatever lies beneath: black at 9 per cent under light, white at 9
    // per cent under dark. The hover fill is the same at 16.
    QColor rowFill() const { return color(BrandEntry::rowFill); }
    QColor rowFillHover() const { return color(BrandEntry::rowFillHover); }
    QColor recorderFill() const { return color(BrandEntry::recorderFill); }
    QColor primary() const { return color(BrandEntry::primary); }
    QColor secondary() const { return color(BrandEntry::secondary); }
    QColor systemRed() const { return color(BrandEntry::systemRed); }
    QColor systemOrange() const { return color(BrandEntry::systemOrange); }
    QColor systemGreen() const { return color(BrandEntry::systemGreen); }
    // Fixed, like markTileEdge: the tile stays dark under the light appearance too.
    QColor markTileCentre() const { return color(BrandEntry::markTileCentre); }
    QColor markTileEdge() const { return color(BrandEntry::markTileEdge); }
    QColor notchBody() const { return color(BrandEntry::notchBody); }
    QColor notchInk() const { return color(BrandEntry::notchInk); }

    // QML calls this to make the singleton, as Brand has no default constructor; the engine then
    // owns the result.
    static Brand* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

signals:
    // Raised by the appearance's darkChanged. It carries no colour, so listeners read the
    // properties again.
    void colorsChanged();

private:
    bool dark() const;
    // Clears itself when the appearance is destroyed, so dark() tests it before use.
    QPointer<Appearance> appearance_;
};

}  // namespace ferrovel
