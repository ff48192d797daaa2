/*
 * Builds the clipboard bridge and wires it to the session manager. make() constructs the object
 * and then adds the coalescers that need a weak reference to it; install() afterwards puts the
 * handlers into the manager's callbacks. Incoming events take one of two ways to the main queue:
 * through a coalescer, which gathers them into batches, or through hopToMain(), which queues each
 * one by itself. Both ways check again on delivery that the bridge still exists, so a late event
 * is dropped instead of reaching a destroyed object.
 */
#include "FerrovelApp/Clipboard/ClipboardBridge.h"

#include "FerrovelApp/Clipboard/ClipboardBridgeSettings.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"

namespace ferrovel {

namespace {

constexpr const char* workQueueLabel = "app.ferrovel.clipboard.work";

}  // namespace

// The coalescers cannot be made in the constructor: their callbacks need a weak reference, which
// exists only once a shared_ptr owns the bridge. Until they are set here, both members are null.
// The references stay weak because the bridge owns the coalescers, and strong ones would form a
// cycle that keeps it alive for good.
std::shared_ptr<ClipboardBridge> ClipboardBridge::make(
    std::weak_ptr<ClipboardBridgeManager> sessionManager,
    std::shared_ptr<platform::SystemPasteboard> pasteboard, std::shared_ptr<PasteboardReading> reader,
    std::shared_ptr<TransferNotifier> notifier, std::shared_ptr<TransferProgressModel> pullTransferProgress,
    std::shared_ptr<ClipboardPollScheduling> pollScheduler, ClipboardBridgeServices services) {
    std::shared_ptr<ClipboardBridge> bridge(new ClipboardBridge(
        std::move(sessionManager), std::move(pasteboard), std::move(reader), std::move(notifier),
        std::move(pullTransferProgress), std::move(pollScheduler), std::move(services)));
    std::weak_ptr<ClipboardBridge> weak = bridge;
    bridge->inboundClipboardCoalescer_ = MainActorTurnCoalescer<std::string, InboundClipboardPayload>::make(
        bridge->mainQueue_, [weak](const std::unordered_map<std::string, InboundClipboardPayload>& batch) {
            if (auto self = weak.lock())
                self->applyInboundClipboards(batch);
        });
    // Files arrive as a list, not as a map by peer like the texts above, so several files from one
    // peer can share a batch without replacing each other.
    bridge->bulkReceiveCoalescer_ = MainActorBurstCoalescer<BulkReceivePayload>::make(
        bridge->mainQueue_, [weak](const std::vector<BulkReceivePayload>& batch) {
            if (auto self = weak.lock())
                self->handleBulkReceivedBatch(batch);
        });
    return bridge;
}

// Members are initialized in the order the class declares them, and this list relies on it.
// pasteboard_ comes before adapter_, whose fallback reads the member because the parameter has
// already been moved from. services_ comes after everything that reads the services parameter, and
// before the two queues, which read the member. Declaring services_ earlier would leave the others
// reading moved-from, empty pointers. The defaults and queues services are dereferenced here
// without a check, so they must not be null.
ClipboardBridge::ClipboardBridge(std::weak_ptr<ClipboardBridgeManager> sessionManager,
                                 std::shared_ptr<platform::SystemPasteboard> pasteboard,
                                 std::shared_ptr<PasteboardReading> reader,
                                 std::shared_ptr<TransferNotifier> notifier,
                                 std::shared_ptr<TransferProgressModel> pullTransferProgress,
                                 std::shared_ptr<ClipboardPollScheduling> pollScheduler,
                                 ClipboardBridgeServices services)
    : sessionManager_(std::move(sessionManager)),
      pasteboard_(std::move(pasteboard)),
      adapter_(reader ? std::move(reader) : std::make_shared<PasteboardAdapter>(pasteboard_)),
      secureInputActive_(services.secureInputActive),
      notifier_(std::move(notifier)),
      sync_(ClipboardBridgeSettings::clipboardLimit(*services.defaults)),
      pollScheduler_(std::move(pollScheduler)),
      lazyPullRegistry_(std::make_shared<LazyPullRegistry>()),
      staging_(services.files),
      pullTransferProgress_(std::move(pullTransferProgress)),
      pullNotchFeed_([clock = services.queues->clock()] { return clock->uptimeNanos() / 1e9; }),
      pullTimeoutState_(PullTimeoutState::make(services.pullTimeoutScheduler)),
      openURL_(services.openURL),
      revealURLs_(services.revealURLs),
      services_(std::move(services)),
      mainQueue_(services_.queues->mainQueue()),
      workQueue_(services_.queues->makeQueue(workQueueLabel)) {
    // The settings kept from here are functions, called when a value is needed, not values fixed
    // at construction.
    auto settings = ClipboardBridgeSettings::fromDefaults(services_.defaults);
    clipboardShareEnabled_ = settings.clipboardShareEnabled;
    clipboardDirection_ = settings.clipboardDirection;
    clipboardMaxBytes_ = settings.clipboardMaxBytes;
    openNotchDropLinks_ = settings.openNotchDropLinks;
    revealNotchDropReceivesInFinder_ = settings.revealNotchDropReceivesInFinder;
    lastMaxBytes_ = sync_.maxBytes;
    // Made after the assignments above, since it takes clipboardMaxBytes_, which is an empty
    // function until then.
    bundleAssembler_ = ClipboardBundleAssembler::make(mainQueue_, services_.files, clipboardMaxBytes_);
    // The two folder lambdas hold the settings store itself, not the bridge, and look the folder
    // up anew on each call.
    const std::shared_ptr<const platform::DefaultsStore> defaults = services_.defaults;
    rescueFolder_ = [defaults]() -> std::optional<std::filesystem::path> {
        // Only a filesystem error becomes "no folder"; any other exception passes through to the
        // caller.
        try {
            return ReceiveDestination::resolvedFolder(*defaults);
        } catch (const std::filesystem::filesystem_error&) {
            return std::nullopt;
        }
    };
    notchReceiveRoot_ = [defaults] {
        return std::filesystem::path(FerrovelSettings::transferDestinationPath(*defaults));
    };
}

ClipboardBridge::~ClipboardBridge() {
    if (pollLoop_)
        pollLoop_->stop();
}

ClipboardBridge::WakeObserver::~WakeObserver() {
    if (events && token)
        events->workspaceNotificationCenter().removeObserver(*token);
}

// Returns without waiting for body. The bridge is locked twice: here only to find its queue, and
// again when the queued work runs, which keeps it alive while body uses it.
void ClipboardBridge::hopToMain(const std::weak_ptr<ClipboardBridge>& weak,
                                std::function<void(ClipboardBridge&)> body) {
    auto self = weak.lock();
    if (!self)
        return;
    // Copied out before the reset, which may drop the last reference and destroy the bridge
    // together with its mainQueue_ member.
    auto queue = self->mainQueue_;
    self.reset();
    queue->async([weak, body = std::move(body)] {
        if (auto bridge = weak.lock())
            body(*bridge);
    });
}

// Has no effect during construction or destruction, when the weak reference is empty or expired
// and hopToMain() returns early.
void ClipboardBridge::onMain(std::function<void(ClipboardBridge&)> body) {
    hopToMain(weak_from_this(), std::move(body));
}

// With the manager already gone nothing is wired, not even the assembler. The locked pointer keeps
// the manager, and so the callbacks reference, valid until the end of the method.
void ClipboardBridge::install() {
    auto manager = sessionManager_.lock();
    if (!manager)
        return;
    ManagerCallbacks& callbacks = manager->callbacks();
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    // No hop here: enqueueInboundClipboard() accepts calls from any thread, and its coalescer
    // moves the work to the main queue.
    callbacks.onClipboardUpdate.set(
        [weak](const std::string& peer, const std::string& uti, const Bytes& data, bool concealed) {
            if (auto self = weak.lock())
                self->enqueueInboundClipboard(peer, uti, data, concealed);
        });
    // The arguments are references that may not outlive this call, so the queued work captures
    // copies. Unlike plain texts, bundles are not merged: sequences 7 and 8 from one peer are both
    // delivered.
    callbacks.onClipboardBundle.set(
        [weak](const std::string& peer, uint64_t sequence, const std::vector<WireClipboardTextRep>& reps) {
            hopToMain(weak, [peer, sequence, reps](ClipboardBridge& self) {
                self.receiveClipboardBundle(peer, sequence, reps);
            });
        });
    callbacks.onClipboardBundleOffer.set([weak](const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                                const std::vector<WireClipboardBundleMeta>& metas) {
        hopToMain(weak, [peer, sequence, bundleID, metas](ClipboardBridge& self) {
            self.receiveClipboardBundleOffer(peer, sequence, bundleID, metas);
        });
    });
    callbacks.onClipboardBundleV2.set(
        [weak](const std::string& peer, uint64_t sequence, const std::vector<WireClipboardTextRepV2>& reps) {
            hopToMain(weak, [peer, sequence, reps](ClipboardBridge& self) {
                self.receiveClipboardBundleV2(peer, sequence, reps);
            });
        });
    callbacks.onClipboardBundleOfferV2.set([weak](const std::string& peer, uint64_t sequence,
                                                  uint64_t bundleID,
                                                  const std::vector<WireClipboardBundleMetaV2>& metas) {
        hopToMain(weak, [peer, sequence, bundleID, metas](ClipboardBridge& self) {
            self.receiveClipboardBundleOfferV2(peer, sequence, bundleID, metas);
        });
    });
    // A provider has to return its value to the caller at once, so it is set directly and not
    // deferred to the main queue like the handlers above.
    callbacks.clipboardDirectionProvider.set(clipboardDirection_);
    if (services_.pullStoreRoot)
        callbacks.clipboardPullRoot.set([root = *services_.pullStoreRoot] { return root; });
    // Held weakly because the bridge owns the assembler. No hop is needed, since
    // applyAssembledBundle() itself leaves the write to a later main-queue turn.
    bundleAssembler_->setOnApply([weak](const ClipboardRepresentationBundle& bundle) {
        if (auto self = weak.lock())
            self->applyAssembledBundle(bundle);
    });
    installTransferHandlers();
}

// Asks the manager instead of reading services_.pullStoreRoot, so the answer also holds when no
// root was injected and the manager keeps its own.
std::optional<std::filesystem::path> ClipboardBridge::pullRoot() {
    auto manager = sessionManager_.lock();
    if (!manager)
        return std::nullopt;
    auto provider = manager->callbacks().clipboardPullRoot.get();
    if (!provider)
        return std::nullopt;
    return provider();
}

// Call this after the write, not before: it reads the count of the last write, and an earlier call
// would note the previous one, leaving the new content to look like a fresh local copy.
void ClipboardBridge::noteOwnWrite() {
    sync_.noteLocalWrite(pasteboard_->lastWriteChangeCount());
}

}  // namespace ferrovel
