#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Accessibility/AccessibilityTree.h"
#include "platform/CoreGraphics/DragSelection.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/SelectionSource.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/ProcessRunner.h"
#include "platform/IOKit/PowerManager.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/Network.h"
#include "platform/Security/Keychain.h"

namespace ferrovel::platform {

// Everything live a component may need, built once where the program is put together and handed
// down; nothing below reaches for a live service on its own. A component takes the parts it uses.
struct Environment {
    std::shared_ptr<DispatchQueueFactory> queues;
    std::shared_ptr<Clock> clock;  // the queues' clock
    std::shared_ptr<Network> network;
    std::shared_ptr<Keychain> keychain;
    std::shared_ptr<DefaultsStore> defaults;
    std::shared_ptr<EventSystem> events;
    std::shared_ptr<PowerManager> power;
    std::shared_ptr<ProcessRunner> processes;
    std::shared_ptr<SelectionSource> selection;  // the desktop's text selection, as copy on select reads it
    // What the environment's maker runs once everything built on it is gone (the live queue pool's
    // shutdown, which joins its threads); none for test environments.
    std::function<void()> shutDownStep;
    std::shared_ptr<DragSelection> dragSelection;  // the drag pasteboard
    // Other programs' element trees on the desktop's accessibility bus, as copy on select reads them.
    std::shared_ptr<AccessibilityTree> accessibility;

    // Runs the shutdown step; a second call does nothing.
    void shutDown();
};

struct LiveEnvironmentOptions {
    size_t queueThreads = 2;
    size_t networkThreads = 1;
    std::shared_ptr<ServiceDirectory> directory;  // null: Avahi
    std::filesystem::path keychainFolder;         // empty: FileKeychain::defaultFolder()
    std::filesystem::path defaultsFolder;         // empty: FileDefaultsStore::defaultFolder()
    std::string defaultsDomain = "app.ferrovel";
    DefaultsIssueHandler defaultsIssues;  // none: reported on stderr
    // Called from any thread when main-queue work is posted; the GUI's loop then drains the main
    // queue on its own thread. None: the main queue is run by runMainLoop().
    std::function<void()> mainQueueWakeup;
    // Opens the desktop's event system with the queues' uptime clock; none, or a null result: the
    // in-process simulated event system.
    std::function<std::shared_ptr<EventSystem>(std::function<uint64_t()> nowNanos)> desktopEvents;
    // Opens the desktop's selection source; none, or a null result: an in-memory one that holds no
    // selection.
    std::function<std::shared_ptr<SelectionSource>()> desktopSelection;
    // Opens the desktop's drag pasteboard; none, or a null result: an in-memory one no drag writes.
    std::function<std::shared_ptr<DragSelection>()> desktopDragSelection;
    // Opens the desktop's accessibility tree; none, or a null result: an in-memory one that says no
    // accessibility bus runs.
    std::function<std::shared_ptr<AccessibilityTree>()> desktopAccessibility;
    // What the live process runner's system tool table is set to (SystemTools.h).
    SystemToolTable systemTools;
};

// The live system: a pooled queue factory, the system clock, the live network, the file keychain,
// the file defaults, the desktop's event system when one opens (else the in-process simulated one),
// the power manager, real processes and the desktop's selection source when one opens. Only a composition
// root (an executable's main) calls it.
Environment makeLiveEnvironment(const LiveEnvironmentOptions& options = {});

// An environment of test doubles, each also reachable as its own type: manual queues on a manual
// clock, an in-memory keychain and defaults, the simulated event system, a power manager of its
// own and scripted processes. The network is live over loopback (tests crossing it use the real
// thing), with the in-process directory and a manual path monitor, and is made only when asked.
struct TestEnvironment {
    std::shared_ptr<ManualDispatchQueueFactory> queues;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<LiveNetwork> network;  // null unless withNetwork
    std::shared_ptr<InProcessServiceDirectory> directory;
    std::shared_ptr<InMemoryKeychain> keychain;
    std::shared_ptr<InMemoryDefaultsStore> defaults;
    std::shared_ptr<SimulatedEventSystem> events;
    std::shared_ptr<PowerManager> power;
    std::shared_ptr<ScriptedProcessRunner> processes;
    std::shared_ptr<SimulatedSelectionSource> selection;
    std::shared_ptr<SimulatedDragSelection> dragSelection;
    std::shared_ptr<InMemoryAccessibilityTree> accessibility;

    // The same doubles as the environment handed to the code under test.
    Environment environment() const;
};

TestEnvironment makeTestEnvironment(bool withNetwork = false);

}  // namespace ferrovel::platform
