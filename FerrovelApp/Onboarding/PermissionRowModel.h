#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <string>
#include <string_view>

#include "FerrovelApp/Onboarding/PermissionModel.h"

namespace ferrovel {

// What a permission row offers beside its texts.
enum class PermissionAccessory : uint8_t {
    grantedLabel,           // the green "Granted" label, no button
    grantWithOpenSettings,  // "Grant", then "Open System Settings"
    grant,                  // "Grant" alone
    openSettings,           // "Open System Settings" alone
    quitAndReopen,          // "Quit & Reopen"
    none,
};
// The case's name ("grantWithOpenSettings"), for the views.
std::string_view traceLabel(PermissionAccessory accessory);

// One permission as its row shows it. Texts are localized.
struct PermissionRow {
    std::string title;
    std::string symbol;
    std::string detail;
    // The detail is drawn in amber: the grant only takes effect after a relaunch.
    bool detailAmber = false;
    // The accessory goes under the texts rather than beside them.
    bool stacked = false;
    PermissionAccessory accessory = PermissionAccessory::none;
    bool operator==(const PermissionRow&) const = default;
};

// The row of `kind` in `status`; `deepLinkAvailable` says whether its System Settings page can be
// opened here, so no row offers a button that cannot work.
PermissionRow permissionRow(PermissionKind kind, GrantStatus status, bool deepLinkAvailable);

// The rows as views read them.
class PermissionRows : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Every kind's raw text, in the order the lists show them.
    Q_PROPERTY(QStringList kinds READ kinds CONSTANT)

public:
    using QObject::QObject;

    QStringList kinds() const;
    // {title, symbol, detail, detailAmber, stacked, accessory}; empty for an unknown kind or status.
    Q_INVOKABLE QVariantMap row(const QString& kind, const QString& status, bool deepLinkAvailable) const;
    // Whether the kind has a System Settings page at all on a system with or without the Local
    // Network page.
    Q_INVOKABLE bool hasSettingsPage(const QString& kind, bool supportsLocalNetworkPane) const;
};

}  // namespace ferrovel
