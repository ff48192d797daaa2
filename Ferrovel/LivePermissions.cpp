/*
 * Builds permission models from one set of services. The maker keeps that set in its closure, and
 * each call assembles fresh checks, with a Wi-Fi name check of their own, and hands them to a new
 * model.
 */
#include "Ferrovel/LivePermissions.h"

#include "FerrovelApp/Onboarding/OnboardingViewModel.h"

namespace ferrovel {

std::shared_ptr<WifiNameCheck> liveWifiNameCheck(const LivePermissionServices& services) {
    // The reading needs both the source and the queue it runs on; with either one absent the
    // checks get a null pointer.
    if (!services.wireless || !services.wirelessQueue)
        return nullptr;
    return std::make_shared<WifiNameCheck>(services.wireless, services.wirelessQueue, services.mainQueue);
}

OnboardingViewModel::Checks livePermissionChecks(const LivePermissionServices& services,
                                                 std::function<bool()> localNetworkDenied) {
    OnboardingViewModel::Checks checks = OnboardingViewModel::systemChecks(
        services.events, std::move(localNetworkDenied), services.directory, liveWifiNameCheck(services));
    // A stand-in event system answers for no X server.
    if (!services.desktopInput) {
        // Replaces what systemChecks set up, so this has to follow that call. Both rows then read
        // as not granted, whatever the event system would answer.
        checks.accessibilityGranted = [] { return false; };
        checks.inputMonitoringGranted = [] { return false; };
    }
    return checks;
}

PermissionModelMaker livePermissionModels(LivePermissionServices services) {
    // The closure owns the services, so the maker can outlive the caller's copy, and calling it
    // again gives an independent model.
    return [services = std::move(services)](std::function<bool()> localNetworkDenied) {
        return std::make_unique<OnboardingViewModel>(
            OnboardingStep::permissions, OnboardingGate(services.defaults),
            livePermissionChecks(services, std::move(localNetworkDenied)),
            OnboardingViewModel::Services{services.mainQueue,
                                          services.activation,
                                          services.workspace,
                                          services.events,
                                          services.relaunch,
                                          {}});
    };
}

}  // namespace ferrovel
