/*
 * Turns raw permission facts into one status per kind and derives from these whether the user may
 * continue, must relaunch or has nothing left to grant. The evaluation depends on its inputs alone
 * and keeps nothing between calls. Accessibility and Input Monitoring hold the user back, while
 * Local Network and Location only affect whether the permissions step can be skipped.
 */
#include "FerrovelApp/Onboarding/PermissionModel.h"

namespace ferrovel {

// These texts work as keys in both directions: permissionValues publishes under them and
// PermissionKindFromRaw compares with them, so a changed text must change in the view as well.
std::string_view rawValue(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::accessibility:
            return "accessibility";
        case PermissionKind::inputMonitoring:
            return "inputMonitoring";
        case PermissionKind::localNetwork:
            return "localNetwork";
        case PermissionKind::location:
            return "location";
    }
    return "";
}

// Searches through rawValue, so the two directions cannot drift apart. The match is exact:
// "Location" with a capital gives none.
std::optional<PermissionKind> PermissionKindFromRaw(std::string_view raw) {
    for (PermissionKind kind : allPermissionKinds) {
        if (rawValue(kind) == raw)
            return kind;
    }
    return std::nullopt;
}

// Each result must view a whole string literal, because permissionValues passes its data() on as a
// zero-terminated string.
std::string_view traceLabel(GrantStatus status) {
    switch (status) {
        case GrantStatus::granted:
            return "granted";
        case GrantStatus::notDetermined:
            return "notDetermined";
        case GrantStatus::denied:
            return "denied";
        case GrantStatus::needsRelaunch:
            return "needsRelaunch";
        case GrantStatus::notApplicable:
            return "notApplicable";
    }
    return "";
}

// When the daemon was checked, its answer and the refusal settle Local Network, whatever the pane
// support: running without a refusal is granted, and the other combinations are denied. A refusal
// reads as not determined only when there was no daemon check and the system has the page.
PermissionState PermissionState::evaluate(const PermissionInputs& inputs) {
    PermissionState state;
    state.accessibility = inputs.accessibilityGranted ? GrantStatus::granted : GrantStatus::notDetermined;
    // The grant alone is not enough: granted with a working tap reads granted, granted without one
    // reads needsRelaunch.
    if (!inputs.inputMonitoringGranted)
        state.inputMonitoring = GrantStatus::notDetermined;
    else
        state.inputMonitoring =
            inputs.inputMonitoringTapActive ? GrantStatus::granted : GrantStatus::needsRelaunch;
    // A refusal found by discovery reads as not determined, so the row still offers the settings page.
    if (inputs.mdnsDaemonRunning)
        state.localNetwork = *inputs.mdnsDaemonRunning && !inputs.localNetworkDenied ? GrantStatus::granted
                                                                                     : GrantStatus::denied;
    else if (!inputs.supportsLocalNetworkPane)
        state.localNetwork = GrantStatus::notApplicable;
    else
        state.localNetwork = inputs.localNetworkDenied ? GrantStatus::notDetermined : GrantStatus::granted;
    switch (inputs.locationPermission) {
        case LocationPermissionStatus::notDetermined:
            state.location = GrantStatus::notDetermined;
            break;
        case LocationPermissionStatus::granted:
            state.location = GrantStatus::granted;
            break;
        case LocationPermissionStatus::denied:
            state.location = GrantStatus::denied;
            break;
        case LocationPermissionStatus::notApplicable:
            state.location = GrantStatus::notApplicable;
            break;
    }
    return state;
}

GrantStatus PermissionState::statusFor(PermissionKind kind) const {
    switch (kind) {
        case PermissionKind::accessibility:
            return accessibility;
        case PermissionKind::inputMonitoring:
            return inputMonitoring;
        case PermissionKind::localNetwork:
            return localNetwork;
        case PermissionKind::location:
            return location;
    }
    return GrantStatus::notApplicable;
}

// Needs-relaunch is not granted, so the step stays closed until a tap has opened. A denied Local
// Network or Location does not count here.
bool PermissionState::canAdvancePermissions() const {
    return accessibility == GrantStatus::granted && inputMonitoring == GrantStatus::granted;
}

bool PermissionState::needsRelaunch() const {
    return inputMonitoring == GrantStatus::needsRelaunch;
}

bool PermissionState::nothingToGrant() const {
    const auto settled = [](GrantStatus status) {
        return status == GrantStatus::granted || status == GrantStatus::notApplicable;
    };
    // Both required grants with Local Network not applicable and Location undetermined give false,
    // so the step is shown; once Location is granted this turns true and goNext passes over it.
    return canAdvancePermissions() && settled(localNetwork) && settled(location);
}

std::optional<std::string> PermissionDeepLink::url(PermissionKind kind, bool supportsLocalNetworkPane) {
    static constexpr std::string_view prefix = "x-apple.systempreferences:com.apple.preference.security?";
    std::string_view page;
    switch (kind) {
        case PermissionKind::accessibility:
            page = "Privacy_Accessibility";
            break;
        case PermissionKind::inputMonitoring:
            page = "Privacy_ListenEvent";
            break;
        case PermissionKind::localNetwork:
            // No address means no button and nothing to open.
            if (!supportsLocalNetworkPane)
                return std::nullopt;
            page = "Privacy_LocalNetwork";
            break;
        case PermissionKind::location:
            page = "Privacy_LocationServices";
            break;
    }
    return std::string(prefix) + std::string(page);
}

}  // namespace ferrovel
