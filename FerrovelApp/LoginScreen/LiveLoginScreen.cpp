#include "FerrovelApp/LoginScreen/LiveLoginScreen.h"

#include <memory>
#include <utility>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelPreLogin/Roles/PreLoginAccessibility.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonClient.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "platform/ServiceManagement/SystemdServiceRegistry.h"

namespace ferrovel {

PreLoginModel::Environment liveLoginScreenEnvironment(const platform::Environment& environment,
                                                      std::string machineID, std::string deviceName) {
    PreLoginModel::Environment live;
    live.queues = PreLoginModel::Queues::from(*environment.queues);
    live.clock = environment.clock;
    live.defaults = environment.defaults;
    live.service = std::make_shared<platform::SystemdServiceRegistry>(
        environment.processes, platform::SystemdServiceRegistry::standardUnit, std::string(helperNotInstalledText));
    auto client = std::make_shared<PreLoginDaemonClient>(PreLoginDaemonClient::system());
    live.sendToDaemon = [client](const PreLoginRequest& request, double timeoutSeconds) {
        return client->send(request, timeoutSeconds);
    };
    live.queryAccessibility = [](bool prompt, const std::filesystem::path& program) {
        return PreLoginAccessibility::query(prompt, program);
    };
    // The same store the central model reads, made afresh for each refresh.
    auto keychain = environment.keychain;
    auto factory = std::make_shared<IdentityFactory>(keychain);
    live.makePinStore = [keychain, factory]() -> std::shared_ptr<PinStore> {
        const PinSigningIdentity signing{PairingViewModel::identityLabel, {PairingViewModel::legacyIdentityLabel}};
        return std::make_shared<KeychainPinStore>(PairingViewModel::pinService, PairingViewModel::legacyPinService,
                                                  signing, keychain, *factory);
    };
    live.logger = std::make_shared<PreLoginLogger>(
        PreLoginLogger::Role::app, PreLoginLogger::standardDirectory(PreLoginLogger::Role::app, PreLoginPaths::system()),
        PreLoginLogger::standardMaxBytes, PreLoginLogger::enabledByDefault, environment.clock);
    live.paths = PreLoginPaths::system();
    live.helperBundlePath = PreLoginPaths::helperBundlePath();
    live.machineID = std::move(machineID);
    live.deviceName = std::move(deviceName);
    return live;
}

}  // namespace ferrovel
