/*
 * Builds the set of shared services that components are handed, either from the machine's own or
 * from test doubles. Both makers tie the queues and the environment to one clock. In the live one,
 * a desktop hook that is missing or returns null falls back to an in-process object, so those
 * members are set either way. The live maker also leaves a step that stops the queue pool, which
 * shutDown runs once.
 */
#include "platform/Environment/Environment.h"

#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Interfaces.h"

#include <utility>

namespace ferrovel::platform {

Environment makeLiveEnvironment(const LiveEnvironmentOptions& options) {
    Environment env;
    // Kept under its own type too: setMainQueueWakeup and the weak pointer below need the concrete
    // factory, not the interface held in env.
    auto queues = std::make_shared<LiveDispatchQueueFactory>(options.queueThreads);
    if (options.mainQueueWakeup)
        queues->setMainQueueWakeup(options.mainQueueWakeup);
    env.queues = queues;
    env.clock = env.queues->clock();
    env.network = LiveNetwork::make({options.directory, nullptr, options.networkThreads});
    env.keychain = std::make_shared<FileKeychain>(
        options.keychainFolder.empty() ? FileKeychain::defaultFolder() : options.keychainFolder);
    env.defaults = std::make_shared<FileDefaultsStore>(
        options.defaultsFolder.empty() ? FileDefaultsStore::defaultFolder() : options.defaultsFolder,
        options.defaultsDomain, options.defaultsIssues, env.clock);
    // The lambda holds its own share of the clock, so it can still be called after env is gone.
    if (options.desktopEvents)
        env.events = options.desktopEvents([clock = env.clock] { return clock->uptimeNanos(); });
    // Covers both cases: no hook given, and a hook that found nothing to open.
    if (!env.events)
        env.events = SimulatedEventSystem::make();
    env.power = PowerManager::make();
    env.processes = std::make_shared<LiveProcessRunner>(options.systemTools);
    if (options.desktopSelection)
        env.selection = options.desktopSelection();
    if (!env.selection)
        env.selection = std::make_shared<SimulatedSelectionSource>();
    if (options.desktopDragSelection)
        env.dragSelection = options.desktopDragSelection();
    if (!env.dragSelection)
        env.dragSelection = std::make_shared<SimulatedDragSelection>();
    if (options.desktopAccessibility)
        env.accessibility = options.desktopAccessibility();
    if (!env.accessibility) {
        auto none = std::make_shared<InMemoryAccessibilityTree>();
        none->setUnavailable("no accessibility bus is opened on this machine");
        env.accessibility = none;
    }
    // Held weakly: the step must not keep the pool alive past the environment's other holders.
    env.shutDownStep = [weak = std::weak_ptr<LiveDispatchQueueFactory>(queues)] {
        // If the pool is already gone, there is nothing left to stop.
        if (const auto pool = weak.lock())
            pool->shutDown();
    };
    return env;
}

TestEnvironment makeTestEnvironment(bool withNetwork) {
    TestEnvironment env;
    env.clock = std::make_shared<ManualClock>();
    env.queues = std::make_shared<ManualDispatchQueueFactory>(env.clock);
    env.directory = std::make_shared<InProcessServiceDirectory>();
    if (withNetwork) {
        env.network =
            LiveNetwork::make({env.directory, [] { return std::make_shared<ManualPathMonitor>(); }, 1});
    }
    env.keychain = std::make_shared<InMemoryKeychain>();
    env.defaults = std::make_shared<InMemoryDefaultsStore>();
    env.events = SimulatedEventSystem::make();
    env.power = PowerManager::make();
    env.processes = std::make_shared<ScriptedProcessRunner>();
    env.selection = std::make_shared<SimulatedSelectionSource>();
    env.dragSelection = std::make_shared<SimulatedDragSelection>();
    env.accessibility = std::make_shared<InMemoryAccessibilityTree>();
    return env;
}

Environment TestEnvironment::environment() const {
    // Filled by position, so this order must follow the fields of Environment; the {} is
    // shutDownStep, left empty.
    return Environment{queues, clock,     network,   keychain, defaults,     events,
                       power,  processes, selection, {},       dragSelection, accessibility};
}

void Environment::shutDown() {
    // Emptied before it runs, so a call to shutDown from within the step finds nothing to do.
    if (auto step = std::exchange(shutDownStep, nullptr))
        step();
}

}  // namespace ferrovel::platform
