/*
 * Asks the settings portal for the colour scheme with one blocking call at construction, then
 * follows it through the portal's change signal. Both routes pass through the same unwrapping
 * function, so differently nested values end as the same optional number. After construction only
 * the signal handler changes the stored value, and it announces only a real difference.
 */
#include "platform/AppKit/DesktopColorScheme.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace ferrovel::platform {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";
// A portal that is starting or stuck must not hold up the launch for long.
constexpr int readTimeoutMs = 300;

// The portal wraps the value in one variant (Read) or none (SettingChanged); unwrap whatever comes.
std::optional<uint32_t> schemeFrom(QVariant value) {
    // Each pass peels one layer, so a 1 inside two variants takes two passes and the third stops
    // at the plain number; a value still wrapped after three gives none.
    for (int depth = 0; depth < 3; ++depth) {
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
            value = value.value<QDBusVariant>().variant();
        } else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
            const auto argument = value.value<QDBusArgument>();
            if (argument.currentType() != QDBusArgument::VariantType)
                return std::nullopt;
            value = qdbus_cast<QDBusVariant>(argument).variant();
        } else {
            break;
        }
    }
    // toUInt would turn text it cannot parse into 0, itself a valid scheme, so other types are
    // refused, not converted.
    if (value.userType() != QMetaType::UInt)
        return std::nullopt;
    return value.toUInt();
}

}  // namespace

PortalDesktopColorScheme::PortalDesktopColorScheme(QObject* parent) : DesktopColorScheme(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, "Read");
    read << QString::fromLatin1(appearanceNamespace) << QString::fromLatin1(colorSchemeKey);
    const QDBusMessage reply = bus.call(read, QDBus::Block, readTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        scheme_ = schemeFrom(reply.arguments().first());
    // Runs even when the read failed or timed out, so a later signal can still supply a value. The
    // slot is matched by its text at run time, so renaming it would still compile but no longer
    // connect.
    bus.connect(portalService, portalPath, settingsInterface, "SettingChanged", this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void PortalDesktopColorScheme::settingChanged(const QString& nameSpace, const QString& key,
                                              const QDBusVariant& value) {
    if (nameSpace != QLatin1String(appearanceNamespace) || key != QLatin1String(colorSchemeKey))
        return;
    const auto scheme = schemeFrom(QVariant::fromValue(value));
    if (scheme == scheme_)
        return;
    scheme_ = scheme;
    Q_EMIT changed();
}

}  // namespace ferrovel::platform
