/*
 * Turns palette entries into QColors under the current appearance. Nothing is cached: color() asks
 * the appearance at each call, so a switch between light and dark needs only colorsChanged for
 * bindings to read the new values.
 */
#include "FerrovelApp/Design/Brand.h"

#include <QQmlEngine>

#include <algorithm>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/StatusTone.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

QColor toQColor(const BrandColor& color) {
    QColor result(color.red, color.green, color.blue);
    result.setAlphaF(static_cast<float>(color.alpha));
    return result;
}

Brand::Brand(Appearance& appearance, QObject* parent) : QObject(parent), appearance_(&appearance) {
    connect(&appearance, &Appearance::darkChanged, this, &Brand::colorsChanged);
}

bool Brand::dark() const {
    // Once the appearance is destroyed the pointer is null and colours resolve as light.
    return appearance_ && appearance_->dark();
}

QColor Brand::color(BrandEntry entry) const {
    return toQColor(BrandPalette::resolve(entry, dark()));
}

QColor Brand::named(const QString& name) const {
    if (const auto entry = BrandPalette::entryNamed(name.toStdString()))
        return color(*entry);
    platform::Logger("app.ferrovel.app", "design").error("no palette entry named {}", name.toStdString());
    return QColor(Qt::transparent);
}

QVariantList Brand::gradient() const {
    return {g1(), g2()};
}

QColor Brand::alpha(const QColor& color, double opacity) const {
    QColor result = color;
    // Replaces the colour's own opacity, does not multiply it: rowFill (0.09) at 0.5 comes out at
    // 0.5. An opacity of 1.5 is held to 1.
    result.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return result;
}

QColor Brand::toneDot(int tone) const {
    // Views pass a plain int, so the range is checked before the cast to StatusTone.
    if (tone < 0 || tone >= static_cast<int>(std::size(allStatusTones)))
        return QColor(Qt::transparent);
    return color(dotColor(static_cast<StatusTone>(tone)));
}

QColor Brand::toneLabel(int tone) const {
    if (tone < 0 || tone >= static_cast<int>(std::size(allStatusTones)))
        return QColor(Qt::transparent);
    return color(labelColor(static_cast<StatusTone>(tone)));
}

Brand* Brand::create(QQmlEngine* qmlEngine, QJSEngine*) {
    // Takes the engine's own Appearance singleton, so Brand follows the same object that views
    // read.
    Appearance* appearance =
        qmlEngine->singletonInstance<Appearance*>(qmlTypeId("Ferrovel.Design", 1, 0, "Appearance"));
    return new Brand(*appearance);
}

}  // namespace ferrovel
