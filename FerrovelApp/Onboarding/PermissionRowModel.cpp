#include "FerrovelApp/Onboarding/PermissionRowModel.h"

#include <optional>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {
namespace {

constexpr const char* context = "PermissionRowView";

std::string text(const char* english) {
    return localized(context, english).toStdString();
}

// What each check gives the program: the detail of a row whose check passes.
std::string purpose(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::accessibility:
            return text("The X server's XTEST lets Ferrovel move the pointer and type on this computer.");
        case PermissionKind::inputMonitoring:
            return text(
                "The X server's XInput 2 lets Ferrovel read this computer's keyboard and mouse to share "
                "them.");
        case PermissionKind::localNetwork:
            return text(
                "avahi-daemon is running: your other computers nearby find this one, and it finds them.");
        case PermissionKind::location:
            return text("Shows Wi-Fi names and warns when paired computers use different networks.");
    }
    return {};
}

// What is missing and what to do about it. Nothing here is granted: the X server and the daemons
// give what they have, and the rows follow them while they are shown.
std::string missingText(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::accessibility:
            return text(
                "The X server offers no XTEST, so Ferrovel can't move the pointer or type here. Log in to "
                "an X11 session (not Wayland) whose server has the XTEST extension.");
        case PermissionKind::inputMonitoring:
            return text(
                "The X server offers no XInput 2.2, so Ferrovel can't read the keyboard and mouse. Log in "
                "to an X11 session (not Wayland) whose server has XInput 2.2.");
        case PermissionKind::localNetwork:
            return text(
                "avahi-daemon isn't running, so no other computer finds this one. Start it with: sudo "
                "systemctl enable --now avahi-daemon");
        case PermissionKind::location:
            return text(
                "NetworkManager doesn't say which Wi-Fi network this is, so its name isn't shown \u2014 "
                "input sharing still works.");
    }
    return {};
}

std::string detailText(PermissionKind kind, GrantStatus status) {
    switch (status) {
        case GrantStatus::granted:
            return purpose(kind);
        case GrantStatus::notDetermined:
            if (kind == PermissionKind::location)
                return text("Reading the Wi-Fi network's name\u2026");
            return missingText(kind);
        case GrantStatus::denied:
            return missingText(kind);
        case GrantStatus::needsRelaunch:
            return text(
                "XInput 2 is there, but reading input didn't start \u2014 quit and reopen to start it.");
        case GrantStatus::notApplicable:
            if (kind == PermissionKind::location)
                return text("Not on Wi-Fi now: there is no network name to show.");
            return text("Not needed on Linux.");
    }
    return {};
}

PermissionAccessory accessory(PermissionKind kind, GrantStatus status, bool deepLinkAvailable) {
    switch (status) {
        case GrantStatus::granted:
            return PermissionAccessory::grantedLabel;
        case GrantStatus::notDetermined:
            // Without a settings page there is nothing to press: what to do is in the detail, and the
            // row follows the check by itself.
            if (!deepLinkAvailable)
                return PermissionAccessory::none;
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
            row.title = text("Pointer and typing \u00b7 XTEST");
            row.symbol = "accessibility";
            break;
        case PermissionKind::inputMonitoring:
            row.title = text("Keyboard and mouse \u00b7 XInput 2");
            row.symbol = "keyboard";
            break;
        case PermissionKind::localNetwork:
            row.title = text("Finding computers \u00b7 mDNS daemon");
            row.symbol = "wifi";
            break;
        case PermissionKind::location:
            row.title = text("Wi-Fi network name · Optional");
            row.symbol = "location";
            break;
    }
    row.detail = detailText(kind, status);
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
