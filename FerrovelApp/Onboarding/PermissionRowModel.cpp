#include "FerrovelApp/Onboarding/PermissionRowModel.h"

#include <optional>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {
namespace {

constexpr const char* context = "PermissionRowView";

std::string text(const char* english) {
    return localized(context, english).toStdString();
}

// What the permission does for the program: the detail of a granted row and of one still to ask.
std::string purpose(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::accessibility:
            return text("Lets Ferrovel move the pointer and type on this Mac.");
        case PermissionKind::inputMonitoring:
            return text("Lets Ferrovel read this Mac's keyboard and mouse to share them.");
        case PermissionKind::localNetwork:
            return text("Lets Ferrovel find and connect to your other Macs nearby.");
        case PermissionKind::location:
            return text("Shows Wi-Fi names and warns when paired Macs use different networks.");
    }
    return {};
}

std::string detailText(PermissionKind kind, GrantStatus status, bool deepLinkAvailable) {
    switch (status) {
        case GrantStatus::granted:
            return purpose(kind);
        case GrantStatus::notDetermined:
            // Without a page to send the user to, the system's own question is the only way in.
            if (kind == PermissionKind::localNetwork && !deepLinkAvailable)
                return text("Allow Ferrovel when macOS asks.");
            return purpose(kind);
        case GrantStatus::denied:
            if (kind == PermissionKind::location)
                return text("Not granted — input sharing still works.");
            return text("Not granted.");
        case GrantStatus::needsRelaunch:
            return text("Granted — relaunch to activate.");
        case GrantStatus::notApplicable:
            return text("Not needed on Linux.");
    }
    return {};
}

PermissionAccessory accessory(PermissionKind kind, GrantStatus status, bool deepLinkAvailable) {
    switch (status) {
        case GrantStatus::granted:
            return PermissionAccessory::grantedLabel;
        case GrantStatus::notDetermined:
            switch (kind) {
                case PermissionKind::accessibility:
                case PermissionKind::inputMonitoring:
                    return deepLinkAvailable ? PermissionAccessory::grantWithOpenSettings
                                             : PermissionAccessory::grant;
                case PermissionKind::localNetwork:
                    // The system asks by itself: there is nothing to grant from here.
                    return deepLinkAvailable ? PermissionAccessory::openSettings : PermissionAccessory::none;
                case PermissionKind::location:
                    return PermissionAccessory::grant;
            }
            return PermissionAccessory::none;
        case GrantStatus::denied:
            return deepLinkAvailable ? PermissionAccessory::openSettings : PermissionAccessory::none;
        case GrantStatus::needsRelaunch:
            return PermissionAccessory::quitAndReopen;
        case GrantStatus::notApplicable:
            return PermissionAccessory::none;
    }
    return PermissionAccessory::none;
}

std::optional<GrantStatus> grantStatusFromRaw(std::string_view raw) {
    for (GrantStatus status : {GrantStatus::granted, GrantStatus::notDetermined, GrantStatus::denied,
                               GrantStatus::needsRelaunch, GrantStatus::notApplicable}) {
        if (traceLabel(status) == raw)
            return status;
    }
    return std::nullopt;
}

QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string_view traceLabel(PermissionAccessory accessory) {
    switch (accessory) {
        case PermissionAccessory::grantedLabel:
            return "grantedLabel";
        case PermissionAccessory::grantWithOpenSettings:
            return "grantWithOpenSettings";
        case PermissionAccessory::grant:
            return "grant";
        case PermissionAccessory::openSettings:
            return "openSettings";
        case PermissionAccessory::quitAndReopen:
            return "quitAndReopen";
        case PermissionAccessory::none:
            return "none";
    }
    return "";
}

PermissionRow permissionRow(PermissionKind kind, GrantStatus status, bool deepLinkAvailable) {
    PermissionRow row;
    switch (kind) {
        case PermissionKind::accessibility:
            row.title = text("Accessibility");
            row.symbol = "accessibility";
            break;
        case PermissionKind::inputMonitoring:
            row.title = text("Input Monitoring");
            row.symbol = "keyboard";
            break;
        case PermissionKind::localNetwork:
            row.title = text("Local Network");
            row.symbol = "wifi";
            break;
        case PermissionKind::location:
            row.title = text("Wi-Fi network name · Optional");
            row.symbol = "location";
            break;
    }
    row.detail = detailText(kind, status, deepLinkAvailable);
    row.detailAmber = status == GrantStatus::needsRelaunch;
    // Both buttons of a required permission still to grant go under the texts, where they have room.
    row.stacked = status == GrantStatus::notDetermined && deepLinkAvailable &&
                  (kind == PermissionKind::accessibility || kind == PermissionKind::inputMonitoring);
    row.accessory = accessory(kind, status, deepLinkAvailable);
    return row;
}

QStringList PermissionRows::kinds() const {
    QStringList kinds;
    for (PermissionKind kind : allPermissionKinds)
        kinds.append(qt(rawValue(kind)));
    return kinds;
}

QVariantMap PermissionRows::row(const QString& kind, const QString& status, bool deepLinkAvailable) const {
    const auto parsedKind = PermissionKindFromRaw(kind.toStdString());
    const auto parsedStatus = grantStatusFromRaw(status.toStdString());
    if (!parsedKind || !parsedStatus)
        return {};
    const PermissionRow row = permissionRow(*parsedKind, *parsedStatus, deepLinkAvailable);
    return {
        {QStringLiteral("title"), QString::fromStdString(row.title)},
        {QStringLiteral("symbol"), QString::fromStdString(row.symbol)},
        {QStringLiteral("detail"), QString::fromStdString(row.detail)},
        {QStringLiteral("detailAmber"), row.detailAmber},
        {QStringLiteral("stacked"), row.stacked},
        {QStringLiteral("accessory"), qt(traceLabel(row.accessory))},
    };
}

bool PermissionRows::hasSettingsPage(const QString& kind, bool supportsLocalNetworkPane) const {
    const auto parsed = PermissionKindFromRaw(kind.toStdString());
    return parsed && PermissionDeepLink::url(*parsed, supportsLocalNetworkPane).has_value();
}

}  // namespace ferrovel
