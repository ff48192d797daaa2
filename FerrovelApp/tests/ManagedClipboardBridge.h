#pragma once
// A clipboard bridge over one harness Mac's real manager: its own defaults, real files, a private
// pull folder and a receive folder under root, installed into the manager's callbacks.
#include <filesystem>
#include <memory>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel::cliptest {

struct ManagedBridge {
    // What the bridge holds weakly: kept as long as the bridge.
    std::shared_ptr<ClipboardBridgeManager> link;
    std::shared_ptr<TransferProgressModel> rows;
    std::shared_ptr<ClipboardBridge> bridge;
};

inline ManagedBridge makeManagedBridge(managertest::ManagedMac& mac,
                                       std::shared_ptr<platform::SystemPasteboard> pasteboard,
                                       const std::shared_ptr<platform::DispatchQueueFactory>& queues,
                                       const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    SettingsDefaults::registerInto(*defaults);
    defaults->set(SettingsKey::transferDestinationPath, (root / "Received").string());
    const fs::path pulls = root / "pulls";
    fs::create_directories(pulls);
    fs::permissions(pulls, fs::perms::owner_all);  // the bulk receiver takes only a private folder
    ClipboardBridgeServices services;
    services.queues = queues;
    services.defaults = defaults;
    services.files = std::make_shared<platform::PosixFileCalls>();
    services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*queues);
    services.secureInputActive = [] { return false; };
    services.pullStoreRoot = pulls;
    services.openURL = [](const std::string&) { return false; };
    services.revealURLs = [](const std::vector<fs::path>&) {};
    mac.manager->callbacks().receiveBulkRoot.set([pulls] { return pulls; });
    ManagedBridge made;
    made.link = makeClipboardBridgeManager(mac.manager);
    made.rows = std::make_shared<TransferProgressModel>(queues->clock());
    made.bridge = ClipboardBridge::make(made.link, std::move(pasteboard), nullptr, nullptr, made.rows,
                                        std::make_shared<RecordingPollScheduler>(queues->mainQueue()),
                                        std::move(services));
    made.bridge->install();
    return made;
}

}  // namespace ferrovel::cliptest
