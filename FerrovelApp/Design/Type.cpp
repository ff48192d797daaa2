#include "FerrovelApp/Design/Type.h"

#include <QGuiApplication>
#include <QScreen>

#include "FerrovelApp/Design/TextStyles.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

double Type::pointSizeFor(double points, double logicalDpi) {
    return logicalDpi > 0 ? points * 72.0 / logicalDpi : points;
}

QFont Type::style(const QString& name) const {
    const auto style = TextStyles::named(name.toStdString());
    if (!style)
        platform::Logger("app.ferrovel.app", "design").error("no text style named {}", name.toStdString());
    const TextStyle chosen = style.value_or(*TextStyles::named("body"));
    return font(chosen.points, chosen.weight);
}

QFont Type::font(double points, int weight, const QString& design) const {
    QFont font =
        qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::font() : QFont();
    if (design == QLatin1String("monospaced")) {
        font.setFamily(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    // A pixel size is a whole number and would round 11.5 away; a point size keeps the fraction.
    font.setPointSizeF(pointSizeFor(points, screen ? screen->logicalDotsPerInch() : 96.0));
    font.setWeight(static_cast<QFont::Weight>(weight));
    // Hinting would snap the size to whole pixels.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

}  // namespace ferrovel
