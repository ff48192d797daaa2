/*
 * Connects the clipboard bridge to what drives it: a staging sweep, wake notices, a pasteboard
 * change hook and the poll loop. The hook has to be tried before the loop is built, because the
 * loop's cadence depends on whether it took. The callbacks hold the bridge weakly, so none of them
 * keeps it alive.
 */
#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/ClipboardBridgeSettings.h"

namespace ferrovel {

void ClipboardBridge::start() {
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    if (services_.dropStagingSweep)
        services_.dropStagingSweep->add(shared_from_this(), [weak] {
            hopToMain(weak, [](ClipboardBridge& self) { self.reclaimPullStaging(); });
        });
    // Wake notices are posted on the watcher's thread.
    if (!wakeObserver_.token && services_.events) {
        // The event source is kept beside its token, and a token already held stops a second
        // start() from observing twice.
        wakeObserver_.events = services_.events;
        wakeObserver_.token = services_.events->workspaceNotificationCenter().addObserver(
            platform::WorkspaceNotification::didWake, [weak](const std::string&) {
                hopToMain(weak, [](ClipboardBridge& self) { self.reclaimPullStaging(); });
            });
    }
    if (!changeHookInstalled_ && services_.changeObserver)
        changeHookInstalled_ = services_.changeObserver->install(*pasteboard_, [weak] {
            if (auto self = weak.lock())
                self->pollTick();
        });
    if (pollLoop_) {
        pollLoop_->start();
        return;
    }
    // Copied by value, so the loop can pick its interval without reaching for the bridge when the
    // hook is in.
    const bool hooked = changeHookInstalled_;
    pollLoop_ = ClipboardPollLoop::make(
        pollScheduler_,
        [weak, hooked] {
            if (hooked)
                return ClipboardPollCadence{true}.nextInterval();
            auto self = weak.lock();
            // Once the bridge is gone this yields 5 seconds, from the bridgeExists test.
            return self ? self->nextPollInterval() : ClipboardPollCadence{false, false}.nextInterval();
        },
        [weak] {
            if (auto self = weak.lock())
                self->pollTick();
        });
    pollLoop_->start();
}

double ClipboardBridge::nextPollInterval() {
    ClipboardPollCadence cadence;
    cadence.changeHookInstalled = false;
    cadence.shareEnabled = clipboardShareEnabled_();
    // With sharing off the peers are not asked, as the result is 10 seconds whoever is connected.
    if (cadence.shareEnabled)
        if (auto manager = sessionManager_.lock())
            cadence.hasEligiblePeer = manager->hasAnyOutboundClipboardEligiblePeer(clipboardDirection_());
    cadence.unchangedSinceLastTick = clipboardUnchangedSinceLastTick_;
    return cadence.nextInterval();
}

void ClipboardBridge::reclaimPullStaging() {
    if (!staging_.mayHoldFiles())
        return;
    staging_.reclaim(pullRoot(), *pasteboard_, *adapter_);
}

}  // namespace ferrovel
