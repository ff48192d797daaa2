#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

// The privacy permissions the program asks for, in the order every list shows them. Only the first
// two are required: Local Network finds and reaches the other Macs, Location only names Wi-Fi
// networks. On an X11 desktop nothing is granted, only checked: the first two are the X server's
// XTEST and XInput 2, Local Network is the mDNS daemon and Location the Wi-Fi network's name.
enum class PermissionKind : uint8_t { accessibility, inputMonitoring, localNetwork, location };
inline constexpr std::array<PermissionKind, 4> allPermissionKinds = {
    PermissionKind::accessibility, PermissionKind::inputMonitoring, PermissionKind::localNetwork,
    PermissionKind::location};
// "accessibility", "inputMonitoring", "localNetwork", "location".
std::string_view rawValue(PermissionKind kind);
// The kind of exactly one of those texts (case matters), or none.
std::optional<PermissionKind> PermissionKindFromRaw(std::string_view raw);

// Where one permission stands. Only Location is ever denied; a missing Accessibility or Input
// Monitoring grant reads notDetermined, and needsRelaunch is Input Monitoring granted while this
// process's tap cannot run yet.
enum class GrantStatus : uint8_t { granted, notDetermined, denied, needsRelaunch, notApplicable };
// The case's name ("needsRelaunch"), for the views and traces.
std::string_view traceLabel(GrantStatus status);

// The location authorisation, reduced to what the program tells apart; notApplicable where there is
// no Wi-Fi network whose name could be read.
enum class LocationPermissionStatus : uint8_t { notDetermined, granted, denied, notApplicable };

// The raw facts about this Mac's permissions that a refresh gathers.
struct PermissionInputs {
    bool accessibilityGranted = false;
    // The system reports Input Monitoring as granted.
    bool inputMonitoringGranted = false;
    // This process's event tap actually runs (or has run).
    bool inputMonitoringTapActive = false;
    // Discovery found local-network access refused.
    bool localNetworkDenied = false;
    // The system has a Local Network page among its privacy settings.
    bool supportsLocalNetworkPane = false;
    LocationPermissionStatus locationPermission = LocationPermissionStatus::notDetermined;
    // Whether the mDNS daemon answers; none where it is not checked. When checked it decides the Local
    // Network status: granted while it runs and discovery is not refused, denied otherwise.
    std::optional<bool> mdnsDaemonRunning;
    bool operator==(const PermissionInputs&) const = default;
};

// One grant status per permission, derived from the inputs.
struct PermissionState {
    GrantStatus accessibility = GrantStatus::notDetermined;
    GrantStatus inputMonitoring = GrantStatus::notDetermined;
    GrantStatus localNetwork = GrantStatus::notApplicable;
    GrantStatus location = GrantStatus::notDetermined;
    bool operator==(const PermissionState&) const = default;

    static PermissionState evaluate(const PermissionInputs& inputs);
    GrantStatus statusFor(PermissionKind kind) const;
    // Whether onboarding may move past its permissions step: both required grants are in.
    bool canAdvancePermissions() const;
    // Whether only a relaunch brings up the granted Input Monitoring.
    bool needsRelaunch() const;
    // Whether nothing is left to do: both required grants in, Local Network and Location each granted
    // or not applicable.
    bool nothingToGrant() const;
};

// The System Settings page of each permission.
struct PermissionDeepLink {
    // The page's URL; none for Local Network on a system without that page.
    static std::optional<std::string> url(PermissionKind kind, bool supportsLocalNetworkPane);
};

}  // namespace ferrovel
