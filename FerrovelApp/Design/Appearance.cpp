/*
 * Works out the drawn appearance and accent on demand from the mode, the desktop's preference, the
 * application palette and an optional override. Because these values are computed, lastDark_ and
 * lastAccent_ remember what was last announced, and systemPaletteChanged compares against them to
 * signal only real changes. Palette events, desktop changes and accent setters meet in that
 * method, while setMode does its own comparison.
 */
#include "FerrovelApp/Design/Appearance.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>

#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/Contrast.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "platform/AppKit/DesktopColorScheme.h"

namespace ferrovel {

Appearance::Appearance(QObject* parent) : QObject(parent) {
    // A filter on the application object receives the palette change event, which Qt sends to the
    // application itself.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
    lastDark_ = dark();
    lastAccent_ = accent();
    // The ink colour derives from both the accent and the light or dark field, so a change in
    // either must make its readers look again.
    connect(this, &Appearance::darkChanged, this, &Appearance::accentInkChanged);
    connect(this, &Appearance::accentChanged, this, &Appearance::accentInkChanged);
}

Appearance::Appearance(QObject* parent, platform::DesktopColorScheme& desktopScheme) : Appearance(parent) {
    desktopScheme_ = &desktopScheme;
    // The delegated constructor took its value before the desktop source was known; without taking
    // it again, the first change signal could be missed or false.
    lastDark_ = dark();
    connect(&desktopScheme, &platform::DesktopColorScheme::changed, this, &Appearance::systemPaletteChanged);
}

Appearance::~Appearance() = default;

void Appearance::setMode(Mode mode) {
    if (mode == mode_)
        return;
    // Changing the mode need not change the drawing: going from system to dark on a dark desktop
    // emits modeChanged alone. lastDark_ is updated before the signals, so handlers see a
    // consistent state.
    const bool wasDark = dark();
    mode_ = mode;
    lastDark_ = dark();
    Q_EMIT modeChanged();
    if (lastDark_ != wasDark)
        Q_EMIT darkChanged();
}

void Appearance::applySetting(const QString& value) {
    if (value == QLatin1String("light"))
        setMode(Mode::light);
    else if (value == QLatin1String("dark"))
        setMode(Mode::dark);
    else
        setMode(Mode::system);
}

bool Appearance::dark() const {
    switch (mode_) {
        case Mode::light:
            return false;
        case Mode::dark:
            return true;
        case Mode::system:
            return systemDark();
    }
    return false;
}

void Appearance::setReduceMotion(bool reduceMotion) {
    if (reduceMotion == reduceMotion_)
        return;
    reduceMotion_ = reduceMotion;
    Q_EMIT reduceMotionChanged();
}

QColor Appearance::accent() const {
    QColor chosen(0x0A, 0x84, 0xFF);
    // An explicit accent wins over the palette. The palette is read only under a QGuiApplication;
    // with a plain QCoreApplication or none, the fixed colour stands.
    if (accentOverride_.isValid())
        chosen = accentOverride_;
    else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        chosen = QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
    // Selected rows and segments and primary buttons carry white text on the accent.
    return Contrast::readableOver(chosen, Qt::white, 4.5);
}

QColor Appearance::accentInk() const {
    const BrandColor field = BrandPalette::resolve(BrandEntry::field, dark());
    return Contrast::readableOver(accent(), QColor(field.red, field.green, field.blue), 4.5);
}

void Appearance::setAccent(const QColor& accent) {
    accentOverride_ = accent;
    // Going through the comparison means an override that yields the same readable accent emits
    // nothing.
    systemPaletteChanged();
}

void Appearance::resetAccent() {
    // An invalid colour is the mark for no override, so accent() falls back to the palette.
    setAccent(QColor());
}

bool Appearance::systemDark() const {
    // The settings portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 states nothing.
    if (desktopScheme_) {
        // No value, 0 or an unknown number falls through to the palette test, where a window
        // lightness of 127 is dark and 128 is light.
        if (const std::optional<uint32_t> scheme = desktopScheme_->colorScheme()) {
            if (*scheme == 1)
                return true;
            if (*scheme == 2)
                return false;
        }
    }
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Window).lightness() < 128;
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    // An application-wide filter sees events for other objects too, so the target is checked. The
    // event is passed on, not consumed.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        systemPaletteChanged();
    return QObject::eventFilter(watched, event);
}

void Appearance::systemPaletteChanged() {
    // Both values are computed before either signal goes out. Under a forced mode a desktop change
    // leaves dark() as it was, so darkChanged stays silent.
    const bool nowDark = dark();
    const QColor nowAccent = accent();
    if (nowDark != lastDark_) {
        lastDark_ = nowDark;
        Q_EMIT darkChanged();
    }
    if (nowAccent != lastAccent_) {
        lastAccent_ = nowAccent;
        Q_EMIT accentChanged();
    }
}

Appearance* Appearance::create(QQmlEngine* qmlEngine, QJSEngine*) {
    if (Appearance* installed = DesignModule::installedAppearance(*qmlEngine)) {
        // The installed instance is shared and belongs to the application; without this mark the
        // engine could delete it.
        QJSEngine::setObjectOwnership(installed, QJSEngine::CppOwnership);
        return installed;
    }
    // The fallback has no desktop source, so in system mode it follows the palette alone.
    return new Appearance(nullptr);
}

}  // namespace ferrovel
