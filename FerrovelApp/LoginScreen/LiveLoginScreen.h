#pragma once
// The login-screen model's live pieces: the systemd socket unit, the daemon's socket, the helper's
// probe, the keychain's pin store and the application's pre-login log.
#include <string>

#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "platform/Environment/Environment.h"

namespace ferrovel {

PreLoginModel::Environment liveLoginScreenEnvironment(const platform::Environment& environment,
                                                      std::string machineID, std::string deviceName);

}  // namespace ferrovel
