#include "platform/Environment/Environment.h"

#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Interfaces.h"

namespace ferrovel::platform {

Environment makeLiveEnvironment(const LiveEnvironmentOptions& options) {
    Environment env;
    env.queues = std::make_shared<LiveDispatchQueueFactory>(options.queueThreads);
    env.clock = env.queues->clock();
    env.network = LiveNetwork::make({options.directory, nullptr, options.networkThreads});
    env.keychain = std::make_shared<FileKeychain>(options.keychainFolder.empty() ? FileKeychain::defaultFolder()
                                                                                 : options.keychainFolder);
    env.defaults = std::make_shared<FileDefaultsStore>(
        options.defaultsFolder.empty() ? FileDefaultsStore::defaultFolder() : options.defaultsFolder,
        options.defaultsDomain, options.defaultsIssues, env.clock);
    env.events = SimulatedEventSystem::make();
    env.power = PowerManager::make();
    env.processes = std::make_shared<LiveProcessRunner>();
    return env;
}

TestEnvironment makeTestEnvironment(bool withNetwork) {
    TestEnvironment env;
    env.clock = std::make_shared<ManualClock>();
    env.queues = std::make_shared<ManualDispatchQueueFactory>(env.clock);
    env.directory = std::make_shared<InProcessServiceDirectory>();
    if (withNetwork) {
        env.network = LiveNetwork::make(
            {env.directory, [] { return std::make_shared<ManualPathMonitor>(); }, 1});
    }
    env.keychain = std::make_shared<InMemoryKeychain>();
    env.defaults = std::make_shared<InMemoryDefaultsStore>();
    env.events = SimulatedEventSystem::make();
    env.power = PowerManager::make();
    env.processes = std::make_shared<ScriptedProcessRunner>();
    return env;
}

Environment TestEnvironment::environment() const {
    return Environment{queues, clock, network, keychain, defaults, events, power, processes};
}

}  // namespace ferrovel::platform
