#include "FerrovelApp/LoginScreen/LoginScreenReadiness.h"

namespace ferrovel {

std::string_view loginScreenStateName(LoginScreenState state) {
    switch (state) {
        case LoginScreenState::off: return "off";
        case LoginScreenState::needsApproval: return "needsApproval";
        case LoginScreenState::installing: return "installing";
        case LoginScreenState::needsAccessibility: return "needsAccessibility";
        case LoginScreenState::noAllowedMacs: return "noAllowedMacs";
        case LoginScreenState::ready: return "ready";
    }
    return "off";
}

LoginScreenState loginScreenReadiness(const LoginScreenInputs& inputs) {
    if (!inputs.enabled) return LoginScreenState::off;
    if (inputs.serviceStatus != platform::BackgroundServiceStatus::enabled) return LoginScreenState::needsApproval;
    if (!inputs.daemonAnswered) return LoginScreenState::installing;
    if (!inputs.agentInstalled || inputs.agentPointsElsewhere) return LoginScreenState::installing;
    if (inputs.agentCanPostEvents != true) return LoginScreenState::needsAccessibility;
    if (!inputs.anyEnrolledPeer) return LoginScreenState::noAllowedMacs;
    return LoginScreenState::ready;
}

}  // namespace ferrovel
