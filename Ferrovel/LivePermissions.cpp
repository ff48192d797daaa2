#include "Ferrovel/LivePermissions.h"

#include "FerrovelApp/Onboarding/OnboardingViewModel.h"

namespace ferrovel {

PermissionModelMaker livePermissionModels(LivePermissionServices services) {
    return [services = std::move(services)](std::function<bool()> localNetworkDenied) {
        return std::make_unique<OnboardingViewModel>(
            OnboardingStep::permissions, OnboardingGate(services.defaults),
            OnboardingViewModel::systemChecks(services.events, std::move(localNetworkDenied)),
            OnboardingViewModel::Services{services.mainQueue, services.activation, services.workspace,
                                          services.events, services.relaunch, {}});
    };
}

}  // namespace ferrovel
