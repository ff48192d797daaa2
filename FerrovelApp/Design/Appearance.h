#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

class QQmlEngine;
class QJSEngine;

namespace ferrovel {
namespace platform {
class DesktopColorScheme;
}

// The application's appearance: light, dark or following the system, the reduce-motion preference
// and the accent colour. One per application, made at the composition root and handed to each QML
// engine (DesignModule::install); views read it as the singleton Appearance.
class Appearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(QColor accent READ accent WRITE setAccent RESET resetAccent NOTIFY accentChanged)
    // The accent for text and glyphs on the window's own grounds (a link, an emphasised key).
    Q_PROPERTY(QColor accentInk READ accentInk NOTIFY accentInkChanged)

public:
    enum class Mode { light, dark, system };
    Q_ENUM(Mode)

    // No default constructor: the QML engine then asks create() for the installed instance.
    explicit Appearance(QObject* parent);
    // Following the system reads the desktop's light or dark preference from desktopScheme, live as it
    // changes; where the desktop states none, the application palette decides. desktopScheme outlives
    // this appearance.
    Appearance(QObject* parent, platform::DesktopColorScheme& desktopScheme);
    ~Appearance() override;

    Mode mode() const { return mode_; }
    void setMode(Mode mode);
    // The stored appearance setting: "light" and "dark" force that appearance, any other text
    // (among them "system") follows the system.
    Q_INVOKABLE void applySetting(const QString& value);

    // Whether views draw dark now. Anything not dark draws light.
    bool dark() const;

    // No desktop source for it: stays false unless set.
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduceMotion);

    // The palette's highlight colour unless set, darkened where white text on it would read below
    // 4.5:1.
    QColor accent() const;
    // The accent, its lightness moved until it reads at 4.5:1 on the form's field colour of the
    // appearance drawn now.
    QColor accentInk() const;
    void setAccent(const QColor& accent);
    void resetAccent();

    // The engine's instance: the one installed on it, else one the engine owns.
    static Appearance* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

signals:
    void modeChanged();
    void darkChanged();
    void reduceMotionChanged();
    void accentChanged();
    void accentInkChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The desktop's stated preference, else whether the application palette reads as dark: its
    // window colour's lightness below 128.
    bool systemDark() const;
    void systemPaletteChanged();

    const platform::DesktopColorScheme* desktopScheme_ = nullptr;
    Mode mode_ = Mode::system;
    bool reduceMotion_ = false;
    QColor accentOverride_;
    bool lastDark_ = false;
    QColor lastAccent_;
};

}  // namespace ferrovel
