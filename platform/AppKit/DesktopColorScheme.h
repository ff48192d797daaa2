#pragma once
#include <QDBusVariant>
#include <QObject>

#include <cstdint>
#include <optional>

namespace ferrovel::platform {

// The desktop's light or dark preference, as the XDG settings portal gives it
// ("org.freedesktop.appearance" "color-scheme": 0 no preference, 1 prefer dark, 2 prefer light).
// Read once when made and again whenever the portal says it changed. GUI thread only.
class DesktopColorScheme : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // None when no portal answers.
    virtual std::optional<uint32_t> colorScheme() const = 0;

Q_SIGNALS:
    void changed();
};

// The portal on the session bus; without a session bus or a portal it reports none and never changes.
class PortalDesktopColorScheme final : public DesktopColorScheme {
    Q_OBJECT

public:
    explicit PortalDesktopColorScheme(QObject* parent = nullptr);
    std::optional<uint32_t> colorScheme() const override { return scheme_; }

private Q_SLOTS:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    std::optional<uint32_t> scheme_;
};

// A preference set by hand (tests, and desktops without a session bus).
class FixedDesktopColorScheme final : public DesktopColorScheme {
    Q_OBJECT

public:
    using DesktopColorScheme::DesktopColorScheme;
    std::optional<uint32_t> colorScheme() const override { return scheme_; }
    void set(std::optional<uint32_t> scheme) {
        scheme_ = scheme;
        Q_EMIT changed();
    }

private:
    std::optional<uint32_t> scheme_;
};

}  // namespace ferrovel::platform
