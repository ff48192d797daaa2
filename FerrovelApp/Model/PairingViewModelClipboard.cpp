// The clipboard bridge as the app model builds it: over the session manager (held weakly through the
// bridge's manager link), this Mac's pasteboard and the desktop pieces the composition root hands in,
// with the clipboard settings read afresh on every use. Without a pasteboard there is no bridge, and
// the manager keeps its own defaults for everything the bridge would answer.
#include <filesystem>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/ClipboardBridgeManager.h"
#include "FerrovelApp/Clipboard/ClipboardLinkOpener.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelInput/Permissions.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

void PairingViewModel::buildClipboardBridge(const platform::Environment& environment,
                                            const std::shared_ptr<PeerSessionManager>& manager) {
    if (!options_.pasteboard)
        return;
    clipboardBridgeManager_ = makeClipboardBridgeManager(manager);

    ClipboardBridgeServices services;
    services.queues = environment.queues;
    services.defaults = defaults_;
    services.files = std::make_shared<platform::PosixFileCalls>();
    services.events = environment.events;
    services.changeObserver = PasteboardChangeObserver::make(mainQueue_);
    services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*environment.queues);
    services.secureInputActive = [events = environment.events] {
        return events && Permissions::secureInputActive(*events);
    };
    if (options_.clipboardPullStore)
        services.pullStoreRoot = options_.clipboardPullStore->path();
    if (environment.processes)
        services.openURL = [opener = ClipboardLinkOpener(environment.processes)](const std::string& url) {
            return opener.open(url);
        };
    else
        services.openURL = [](const std::string&) { return false; };
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    const auto reveal = [weak](const std::vector<std::filesystem::path>& files) {
        if (const auto model = weak.lock())
            model->revealReceivedFiles(files);
    };
    services.revealURLs = reveal;
    services.sendStagingFolder = options_.clipboardSendStagingFolder;
    services.dropStagingSweep = dropStagingSweep_;

    auto bridge = ClipboardBridge::make(clipboardBridgeManager_, options_.pasteboard, nullptr,
                                        options_.transferNotifier, clipboardPullProgress_,
                                        std::make_shared<SystemClipboardPollScheduler>(mainQueue_),
                                        std::move(services));
    bridge->install();
    // The assembler's apply hook is the bridge's own (install); the pull rows' cancel control and the
    // notch drop's batch completion join here with the bridge's pulls and notch drops.
    bridge->setOnPullRescued(reveal);
    bridge->start();
    clipboardBridge_ = std::move(bridge);
    // The session manager's retirement callback stays the bridge's: the shared drive, whose offline
    // step would follow it, is not part of the model.
}

}  // namespace ferrovel
