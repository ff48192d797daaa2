#pragma once
// How ready login-screen control is: the first thing still missing before an allowed Mac can log in
// at this Mac's login window.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ServiceManagement/BackgroundServiceRegistry.h"

namespace ferrovel {

enum class LoginScreenState : uint8_t {
    off,                 // switched off
    needsApproval,       // the background service is not enabled
    installing,          // no daemon status, or its agent is missing or another copy of the helper
    needsAccessibility,  // the agent's program is not confirmed to post input events
    noAllowedMacs,       // the daemon holds no enrolled Mac
    ready,               // an allowed Mac can log in after a restart
};

std::string_view loginScreenStateName(LoginScreenState state);

// What the readiness is worked out from.
struct LoginScreenInputs {
    bool enabled = false;
    platform::BackgroundServiceStatus serviceStatus = platform::BackgroundServiceStatus::notRegistered;
    bool daemonAnswered = false;  // a daemon status is at hand
    bool agentInstalled = false;  // as that status says
    bool agentPointsElsewhere = false;
    std::optional<bool> agentCanPostEvents;
    bool anyEnrolledPeer = false;  // the status lists at least one enrolled Mac
    bool operator==(const LoginScreenInputs&) const = default;
};

// The first missing piece, in the order of the cases above.
LoginScreenState loginScreenReadiness(const LoginScreenInputs& inputs);

}  // namespace ferrovel
