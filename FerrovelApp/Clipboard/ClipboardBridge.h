#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/Clipboard/ClipboardBridgeManager.h"
#include "FerrovelApp/Clipboard/ClipboardBundleAssembler.h"
#include "FerrovelApp/Clipboard/ClipboardFileAccumulator.h"
#include "FerrovelApp/Clipboard/ClipboardPollLoop.h"
#include "FerrovelApp/Clipboard/ClipboardPullNotchFeed.h"
#include "FerrovelApp/Clipboard/ClipboardPullStaging.h"
#include "FerrovelApp/Clipboard/LazyPullRegistry.h"
#include "FerrovelApp/Clipboard/NotchReceiveBatchAccumulator.h"
#include "FerrovelApp/Clipboard/PasteboardChangeObserver.h"
#include "FerrovelApp/Clipboard/PullTimeoutState.h"
#include "FerrovelApp/Support/MainActorBurstCoalescer.h"
#include "FerrovelApp/Support/MainActorTurnCoalescer.h"
#include "FerrovelApp/Transfers/DropStagingSweepListeners.h"
#include "FerrovelApp/Transfers/TransferNotifier.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelCore/Clipboard/ClipboardSync.h"
#include "FerrovelCore/Clipboard/PasteboardReading.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

// One received bulk file, as the manager reports it, on its way to the main queue.
struct BulkReceivePayload {
    std::string peer;
    std::filesystem::path url;
    std::string uti;
    BulkOrigin origin = BulkOrigin::clipboard;
    uint64_t pullOfferID = 0;  // 0: not pulled for a clipboard offer
    uint32_t pullFileIndex = 0;
    uint64_t batchID = 0;
    uint32_t batchCount = 0;
    uint32_t batchIndex = 0;
    bool operator==(const BulkReceivePayload&) const = default;
};

// Clipboard text from a peer, on its way to the main queue.
struct InboundClipboardPayload {
    std::string peer;
    std::string uti;
    Bytes data;
    bool concealed = false;
    bool operator==(const InboundClipboardPayload&) const = default;
};

// What the bridge is built on beyond what the app model hands it: the environment's services and the
// desktop actions, each injected.
struct ClipboardBridgeServices {
    std::shared_ptr<platform::DispatchQueueFactory> queues;  // the main queue, the work queue, the clock
    std::shared_ptr<const platform::DefaultsStore> defaults;
    std::shared_ptr<platform::FileCalls> files;
    // Whose workspace notices tell of waking from sleep; none: no wake observer.
    std::shared_ptr<platform::EventSystem> events;
    // The pasteboard's change hook; none: the bridge polls alone.
    std::shared_ptr<PasteboardChangeObserver> changeObserver;
    // The drop staging's sweep; none: only wakes clean the pull store.
    std::shared_ptr<DropStagingSweepListeners> dropStagingSweep;
    std::shared_ptr<PullTimeoutScheduling> pullTimeoutScheduler;
    std::function<bool()> secureInputActive;
    // Where pulled clipboard files land (the pull store's root), given to the manager on install;
    // none: the manager keeps its own.
    std::optional<std::filesystem::path> pullStoreRoot;
    // Opens a web address a peer dropped here; true when the desktop took it.
    std::function<bool(const std::string& url)> openURL;
    // Shows files in the desktop's file manager.
    std::function<void(const std::vector<std::filesystem::path>&)> revealURLs;
    // The private folder copied images are staged in before they are sent, asked for on first use;
    // none: images are not sent. ClipboardBridge::liveSendStagingFolder gives the live one.
    std::function<std::shared_ptr<platform::PrivateFolder>()> sendStagingFolder;
};

// The one object between this Mac's pasteboard and the peer session manager for clipboard traffic:
// it watches the pasteboard and sends what changes, writes what peers send, and keeps the
// bookkeeping of offers and pulls. Everything here belongs to the main queue; the manager's
// callbacks reach it through a hop or a coalescer onto the main queue.
class ClipboardBridge : public std::enable_shared_from_this<ClipboardBridge> {
public:
    // reader: none reads through a PasteboardAdapter over the pasteboard.
    static std::shared_ptr<ClipboardBridge> make(std::weak_ptr<ClipboardBridgeManager> sessionManager,
                                                 std::shared_ptr<platform::SystemPasteboard> pasteboard,
                                                 std::shared_ptr<PasteboardReading> reader,
                                                 std::shared_ptr<TransferNotifier> notifier,
                                                 std::shared_ptr<TransferProgressModel> pullTransferProgress,
                                                 std::shared_ptr<ClipboardPollScheduling> pollScheduler,
                                                 ClipboardBridgeServices services);
    ~ClipboardBridge();
    ClipboardBridge(const ClipboardBridge&) = delete;
    ClipboardBridge& operator=(const ClipboardBridge&) = delete;

    // Puts the bridge's handlers into the manager's callbacks, each holding the bridge weakly.
    void install();
    // Starts watching: the sweep listener, the wake observer, the change hook and the poll loop.
    void start();

    // The folder the manager lands pulled clipboard files in; none when the manager is gone or keeps
    // none.
    std::optional<std::filesystem::path> pullRoot();
    // Seconds until the poll loop's next tick when there is no change hook.
    double nextPollInterval();
    // Removes the pulled files the pasteboard no longer references.
    void reclaimPullStaging();
    // Looks at the pasteboard and sends a new change.
    void pollTick();

    // Inbound clipboard text, from any thread: the newest per peer is applied on the next main-queue
    // turn.
    void enqueueInboundClipboard(const std::string& peer, const std::string& uti, const Bytes& data,
                                 bool concealed);
    // Writes the texts of one main-queue turn that pass every check.
    void applyInboundClipboards(const std::unordered_map<std::string, InboundClipboardPayload>& batch);

    // Rich bundles from a peer: inline ones are checked, gated and written; offers go to the assembler,
    // which hands the bundle to applyAssembledBundle once its parts are in. Main queue.
    void receiveClipboardBundle(const std::string& peer, uint64_t sequence,
                                const std::vector<WireClipboardTextRep>& representations);
    void receiveClipboardBundleV2(const std::string& peer, uint64_t sequence,
                                  const std::vector<WireClipboardTextRepV2>& representations);
    void receiveClipboardBundleOffer(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                     const std::vector<WireClipboardBundleMeta>& metas);
    void receiveClipboardBundleOfferV2(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                       const std::vector<WireClipboardBundleMetaV2>& metas);
    // Writes the bundle on a later main-queue turn.
    void applyAssembledBundle(const ClipboardRepresentationBundle& bundle);
    // Writes the bundle as one pasteboard item.
    void applyBundle(const ClipboardRepresentationBundle& bundle);

    // Copied files and images. Offers are measured, and images staged, on the work queue.
    static constexpr const char* sendStagingFolderName = "FerrovelClipboardSend";
    static constexpr int64_t staleStagingSeconds = 300;
    // "FerrovelClipboardSend" in this user's temporary root (0700, owner checked); none when unusable.
    static std::shared_ptr<platform::PrivateFolder> liveSendStagingFolder();
    static std::string stagingFileExtension(const std::string& uti);
    // Removes the entries last modified before nowSeconds − 300 s, and those without a date.
    static void sweepStaleStagingFiles(platform::FileCalls& files, int folderFd, int64_t nowSeconds);
    static std::vector<WireClipboardFileMeta> fileMetas(const std::vector<std::filesystem::path>& urls,
                                                        const std::vector<uint64_t>& sizes);
    // Makes the files this Mac's current offer, under a new ID, and tells the peers.
    void broadcastOffer(const std::vector<std::filesystem::path>& urls,
                        const std::vector<WireClipboardFileMeta>& metas);
    // Sends one file of the current offer to the peer that asked, once measured, if the offer still
    // holds it.
    void serveOfferedFile(const std::filesystem::path& url, uint64_t offerID, uint32_t fileIndex,
                          uint64_t offset, const std::string& peer);
    void sendStagedImageIfUnchanged(const std::filesystem::path& url, int64_t changeCount);
    void sendClipboardFiles(const std::vector<std::filesystem::path>& urls);
    const std::optional<std::pair<uint64_t, std::vector<std::filesystem::path>>>& currentOffer() const {
        return currentOffer_;
    }
    std::function<void(uint64_t offerID, const std::vector<WireClipboardFileMeta>&)> broadcastOfferOverride;
    std::function<void(const std::filesystem::path&, uint64_t offerID, uint32_t fileIndex,
                       const std::string& peer)>
        serveFileOverride;
    std::function<void(const std::vector<std::filesystem::path>&, BulkOrigin)> sendFilesOverride;

    // Files a peer offers: lazy items on the pasteboard, pulled one by one from the offering Mac.
    // A file of at most prefetchLimitBytes is pulled as soon as its offer is installed.
    static constexpr uint64_t prefetchLimitBytes = 8'388'608;
    static constexpr double pullTimeoutSeconds = 45;
    // The decimal offer ID, "-", the decimal file index: names a pull's rows and its cancellation.
    static std::string pullRowID(uint64_t offerID, int64_t fileIndex);
    // Exactly two decimal pieces around one dash; none for anything else.
    static std::optional<PullKey2> parsePullRowID(const std::string& rowID);
    void receiveClipboardOffer(const std::string& peer, uint64_t offerID,
                               const std::vector<WireClipboardFileMeta>& metas);
    // Sends one file of this Mac's current offer to the peer that asked, from the offset.
    void serveClipboardRequest(const std::string& peer, uint64_t offerID, uint32_t fileIndex,
                               uint64_t offset);
    // Any thread: arms the pull's timeout, asks the manager, and leaves the rows to the main queue.
    void requestPull(uint64_t offerID, int64_t fileIndex, uint64_t offset, const std::string& peer);
    void beginPullRows(uint64_t offerID, int64_t fileIndex);
    // A pull that ended without its file: rows, the manager's pending pull and the bookkeeping go.
    void retirePull(const std::string& peer, uint64_t offerID, int64_t fileIndex);
    // Every file of an offer a newer one replaced: waiters woken empty, cached files forgotten.
    void abandonPulls(uint64_t offerID, int64_t fileCount, const std::string& peer);
    void cancelAllPulls();
    // The user cancelled the pull's row.
    void cancelPull(const std::string& rowID);
    // A paste asked for that file before it landed and went without it: while its pull runs, the user
    // is told the file is on its way and to paste again.
    void pasteCameBeforeFile(const PullKey2& key);
    // A pull's bulk transfer reported bytes: what cancelling needs is kept, the rows move and the
    // timeout starts again, so it measures silence.
    void recordPullProgress(uint64_t offerID, int64_t fileIndex, uint64_t batchID, const std::string& peer,
                            uint64_t bytes);
    std::optional<uint64_t> installedOfferID() const { return installedOfferID_; }
    const std::map<uint64_t, std::string>& inboundOfferSource() const { return inboundOfferSource_; }
    const std::shared_ptr<LazyPullRegistry>& lazyPullRegistry() const { return lazyPullRegistry_; }
    const std::shared_ptr<PullTimeoutState>& pullTimeoutState() const { return pullTimeoutState_; }
    ClipboardPullNotchFeed& pullNotchFeed() { return pullNotchFeed_; }
    // Whether anything is still kept for the pull (name, size, cancel info).
    bool holdsPullBookkeeping(const PullKey2& key) const {
        return pullFileNames_.contains(key) || pullFileBytes_.contains(key) || pullCancelInfo_.contains(key);
    }

    // Files a peer streamed here. The manager's report (installed by install()), from its queue: a
    // pulled file wakes its paste at once, then every file is handled in arrival order on the main
    // queue.
    void handleBulkReceivedBatch(const std::vector<BulkReceivePayload>& batch);
    void handleBulkReceived(const BulkReceivePayload& payload);
    // Every file of the installed offer has landed: the lazy items give way to the files, or, when
    // something else was copied meanwhile, the large ones are rescued into the receive folder.
    void commitLandedPulls();
    void rescueLandedPulls();
    // Moves each file into the folder (created when missing) under a name of its own; the
    // destinations of the files moved, in order.
    static std::vector<std::filesystem::path> moveIntoFolder(platform::FileCalls& files,
                                                             const std::vector<std::filesystem::path>& urls,
                                                             const std::filesystem::path& folder);
    // "name (n).ext" for the first n from 0 (the plain name) to 9,999 free in the folder: reserved
    // 0600 and exclusively, then the file renamed onto it through the folders' descriptors; across
    // file systems the reservation is removed and the file copied, then removed.
    static std::optional<std::filesystem::path> moveUniquely(platform::FileCalls& files,
                                                             const std::filesystem::path& url, int folderFd,
                                                             const std::filesystem::path& folder);
    static constexpr int uniqueNameAttempts = 10'000;
    // Receives the files a rescue moved (the app model's).
    void setOnPullRescued(std::function<void(const std::vector<std::filesystem::path>&)> onPullRescued) {
        onPullRescued_ = std::move(onPullRescued);
    }
    int64_t landedPullCount() const { return landedPullCount_; }
    // A whole batch dropped on this Mac's notch: notified, revealed when asked, handed to the app
    // model, and acknowledged as delivered to the peer.
    void completeNotchReceiveBatch(const PeerOperationKey& key,
                                   const std::vector<std::filesystem::path>& urls,
                                   const std::string& receiptPeer);
    // The items right below the root that the URLs lie in, each once, in the order first seen.
    static std::vector<std::filesystem::path> topLevelItems(const std::vector<std::filesystem::path>& urls,
                                                            const std::filesystem::path& root);
    // Reads the image off the main queue and puts its bytes on the pasteboard under its type.
    void applyClipboardImageFile(const std::filesystem::path& url, const std::string& uti);
    static bool isClipboardImageType(const std::string& uti);
    NotchReceiveBatchAccumulator& notchBatchAccumulator() { return notchBatchAccumulator_; }
    // Text or web links a peer dropped on this Mac's notch: copied (links opened when the setting
    // says so) and answered with a receipt, whatever the clipboard settings.
    static constexpr size_t maximumNotchDropBytes = 262'144;
    void receiveNotchDropPayload(const std::string& peer, uint64_t operationID, WireNotchDropKind kind,
                                 const Bytes& payload);
    // A peer's session ended: its half-received bundle and its notch batches go. A channel reset
    // drops only the bundle.
    void peerSessionRetired(const std::string& peer);
    void peerChannelReset(const std::string& peer);
    std::function<void(const PeerOperationKey&, const std::vector<std::filesystem::path>&)>
        onNotchBulkBatchCompleted;
    std::function<void(const std::string& peer, uint64_t operationID, WireNotchDropReceipt)>
        notchReceiptOverride;

    // What tests and the app model read.
    bool changeHookInstalled() const { return changeHookInstalled_; }
    const std::shared_ptr<ClipboardPollLoop>& pollLoop() const { return pollLoop_; }
    const ClipboardSync& sync() const { return sync_; }
    bool stagingMayHoldFiles() const { return staging_.mayHoldFiles(); }
    bool hasWakeObserver() const { return wakeObserver_.token.has_value(); }
    // A pull may have landed: the next clean-up looks at the store again.
    void noteFilesMayLand() { staging_.noteFilesMayLand(); }

    // Replace the network steps of the outbound tick (tests).
    std::function<void(const std::string& text, ClipboardDirection)> broadcastOverride;
    std::function<void(const ClipboardRepresentationBundle&, ClipboardDirection)> broadcastBundleOverride;

private:
    // Leaves the workspace notices when it goes.
    struct WakeObserver {
        std::shared_ptr<platform::EventSystem> events;
        std::optional<uint64_t> token;
        WakeObserver() = default;
        WakeObserver(const WakeObserver&) = delete;
        WakeObserver& operator=(const WakeObserver&) = delete;
        ~WakeObserver();
    };
    // A running piece of work off the main queue; cancelling marks it so it sends nothing more.
    struct Task {
        std::atomic<bool> canceled{false};
    };

    ClipboardBridge(std::weak_ptr<ClipboardBridgeManager> sessionManager,
                    std::shared_ptr<platform::SystemPasteboard> pasteboard,
                    std::shared_ptr<PasteboardReading> reader, std::shared_ptr<TransferNotifier> notifier,
                    std::shared_ptr<TransferProgressModel> pullTransferProgress,
                    std::shared_ptr<ClipboardPollScheduling> pollScheduler, ClipboardBridgeServices services);

    void readRichContent(int64_t changeCount, std::shared_ptr<Task> task);
    void carryOutRichOutcome(const ClipboardOutcome::SendRich& rich);
    static void offerCopiedFiles(const std::weak_ptr<ClipboardBridge>& weak,
                                 const std::shared_ptr<platform::FileCalls>& files,
                                 const std::vector<std::filesystem::path>& urls);
    static void stageAndSendImage(const std::weak_ptr<ClipboardBridge>& weak,
                                  const std::shared_ptr<platform::FileCalls>& files,
                                  const std::shared_ptr<platform::PrivateFolder>& folder,
                                  const ClipboardImagePayload& image, int64_t changeCount,
                                  int64_t nowSeconds);
    std::shared_ptr<platform::PrivateFolder> sendStagingFolder();
    int64_t nowSeconds() const;
    // Admits an inline bundle's representations past the sequence gate and the cap, then writes it.
    void applyInlineBundle(const std::string& peer, uint64_t sequence,
                           std::vector<ClipboardRepresentation> representations);
    // Runs body on the main queue with the bridge, unless the bridge is gone by then.
    void onMain(std::function<void(ClipboardBridge&)> body);
    static void hopToMain(const std::weak_ptr<ClipboardBridge>& weak,
                          std::function<void(ClipboardBridge&)> body);
    // Whether content from this peer may be written here.
    bool admitsPeer(const std::string& peer, ClipboardBridgeManager& manager, ClipboardDirection direction,
                    bool richContent);
    // Raises the echo suppression to the pasteboard's count after a write of ours.
    void noteOwnWrite();
    void startRichBundleSend(const ClipboardRepresentationBundle& bundle, ClipboardDirection direction,
                             int64_t changeCount);
    // What a pull needs off the main queue: nothing of the bridge but these thread-safe parts.
    struct PullLinks {
        std::weak_ptr<ClipboardBridge> bridge;
        std::weak_ptr<ClipboardBridgeManager> manager;
        std::weak_ptr<PullTimeoutState> timeouts;
        std::shared_ptr<LazyPullRegistry> registry;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
    };
    PullLinks pullLinks();
    static void requestPull(const PullLinks& links, uint64_t offerID, int64_t fileIndex, uint64_t offset,
                            const std::string& peer);
    static void armPullTimeout(const PullLinks& links, const std::string& peer, const PullKey2& key);
    static void pullTimedOut(const PullLinks& links, const std::string& peer, uint64_t offerID,
                             int64_t fileIndex);
    // Steps shared by retiring and abandoning a pull.
    void dropPull(const std::string& peer, const PullKey2& key);
    // Removes the partial file a pull that ended without its file left in the pull store.
    void reclaimPullPartial(const PullKey2& key);
    void installTransferHandlers();

    std::weak_ptr<ClipboardBridgeManager> sessionManager_;
    std::shared_ptr<platform::SystemPasteboard> pasteboard_;
    std::shared_ptr<PasteboardReading> adapter_;
    std::function<bool()> secureInputActive_;
    std::function<bool()> clipboardShareEnabled_;
    std::function<ClipboardDirection()> clipboardDirection_;
    std::function<int64_t()> clipboardMaxBytes_;
    std::shared_ptr<TransferNotifier> notifier_;
    ClipboardSync sync_;
    int64_t lastMaxBytes_ = 0;
    std::shared_ptr<ClipboardPollScheduling> pollScheduler_;
    std::shared_ptr<ClipboardPollLoop> pollLoop_;
    bool changeHookInstalled_ = false;
    ClipboardFileAccumulator fileAccumulator_;
    uint64_t clipboardSequence_ = 0;
    std::shared_ptr<Task> classificationTask_;
    std::shared_ptr<Task> richReadTask_;
    bool clipboardUnchangedSinceLastTick_ = false;
    std::shared_ptr<ClipboardBundleAssembler> bundleAssembler_;
    std::optional<std::pair<uint64_t, std::vector<std::filesystem::path>>> currentOffer_;
    std::shared_ptr<LazyPullRegistry> lazyPullRegistry_;
    ClipboardPullStaging staging_;
    WakeObserver wakeObserver_;
    std::map<uint64_t, std::string> inboundOfferSource_;
    std::optional<uint64_t> installedOfferID_;
    int64_t installedFileCount_ = 0;
    int64_t landedPullCount_ = 0;
    int64_t installedChangeCount_ = 0;
    std::map<int64_t, uint64_t> landedPullDeclaredBytes_;
    std::map<int64_t, std::filesystem::path> landedPullURLs_;
    std::shared_ptr<TransferProgressModel> pullTransferProgress_;
    std::map<PullKey2, std::pair<uint64_t, std::string>> pullCancelInfo_;
    std::map<PullKey2, std::string> pullFileNames_;
    std::map<PullKey2, uint64_t> pullFileBytes_;
    ClipboardPullNotchFeed pullNotchFeed_;
    std::function<std::optional<std::filesystem::path>()> rescueFolder_;
    std::shared_ptr<PullTimeoutState> pullTimeoutState_;
    std::shared_ptr<MainActorTurnCoalescer<std::string, InboundClipboardPayload>> inboundClipboardCoalescer_;
    std::shared_ptr<MainActorBurstCoalescer<BulkReceivePayload>> bulkReceiveCoalescer_;
    std::function<bool(const std::string&)> openURL_;
    std::function<void(const std::vector<std::filesystem::path>&)> revealURLs_;
    std::function<bool()> openNotchDropLinks_;
    std::function<bool()> revealNotchDropReceivesInFinder_;
    std::function<std::filesystem::path()> notchReceiveRoot_;
    std::function<void(const std::vector<std::filesystem::path>&)> onPullRescued_;

    // What the bridge runs on.
    ClipboardBridgeServices services_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::shared_ptr<platform::DispatchQueue> workQueue_;
    std::shared_ptr<platform::PrivateFolder> sendStagingFolder_;
    NotchReceiveBatchAccumulator notchBatchAccumulator_;
};

}  // namespace ferrovel
