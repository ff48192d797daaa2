#pragma once
// The login-screen model's live pieces: the systemd socket unit, the daemon's socket, the helper's
// probe, the keychain's pin store and the application's pre-login log.
#include <string>

#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "platform/Environment/Environment.h"

namespace ferrovel {

// What turning login-screen control on says while the helper's daemon and its units are not
// installed on this computer: the application carries the helper, but installing it needs root.
inline constexpr const char* helperNotInstalledText =
    "Ferrovel Pre-Login is not installed on this computer. Install it as root with "
    "\"sudo scripts/install-prelogin\" from Ferrovel's folder, then try again.";

PreLoginModel::Environment liveLoginScreenEnvironment(const platform::Environment& environment,
                                                      std::string machineID, std::string deviceName);

}  // namespace ferrovel
