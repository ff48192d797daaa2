#pragma once
// One link to one paired (or pairing) Mac: its channels, its state under one lock, and the steps that
// bring the link up. Created and registered only by the manager (PeerSessionOwner).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelCore/Wire/DeviceRole.h"
#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Bulk/BulkSendItem.h"
#include "FerrovelNet/Bulk/TransferSequencer.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/Channels/DriveChannel.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "FerrovelNet/Session/PeerSessionCore.h"
#include "FerrovelNet/Session/PeerSessionOwner.h"
#include "FerrovelNet/Session/SessionConfig.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class BulkReceiver;

class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    // How the session came to be.
    struct Origin {
        enum class Kind : uint8_t { outbound, inbound, inboundSession };
        Kind kind = Kind::outbound;
        platform::NetworkEndpoint control;               // outbound: where to dial
        std::shared_ptr<platform::Connection> accepted;  // inbound: the unpinned peer's connection
        std::shared_ptr<platform::DispatchQueue> queue;  // inbound: the queue it already runs on
        TLSFingerprint fingerprint;                      // inbound, inboundSession: the presented leaf

        static Origin outbound(platform::NetworkEndpoint control);
        static Origin inbound(std::shared_ptr<platform::Connection> control,
                              std::shared_ptr<platform::DispatchQueue> queue, TLSFingerprint fingerprint);
        static Origin inboundSession(TLSFingerprint fingerprint);
    };
    using Phase = PeerSessionPhase;
    enum class LinkReadiness : uint8_t { unknown, notReady, ready };
    // The kind of a lost channel; for an adopted connection its purpose's raw value.
    enum class ChannelKind : uint8_t { pairing = 0, control = 1, reliableInput = 2, bulk = 3, drive = 4 };
    using ControlAdoptionOutcome = ferrovel::ControlAdoptionOutcome;
    template <typename F>
    struct ClosureRef {
        F value;
    };
    using Core = PeerSessionCore;

    static constexpr uint16_t helloVersion = 3;
    static constexpr uint64_t tickIntervalNanos = 250'000'000;
    static constexpr uint64_t tickLeewayNanos = 50'000'000;
    static constexpr uint64_t udpWaitNanos = 75'000'000;
    // A login-window key may not displace a main-key session heard from within this window.
    static constexpr uint64_t loginWindowDisplaceWindowNanos = 5'000'000'000ull;

    // Not registered and not started; its tick timer already runs.
    static std::shared_ptr<PeerSession> make(std::string peerMachineID, Origin origin, DeviceRole pairingRole,
                                             std::shared_ptr<UnpinnedPairingAttempt> unpinnedPairingAttempt,
                                             const std::shared_ptr<PeerSessionOwner>& manager);
    // A pinned peer that dialed this Mac: phase session, channels arrive through attachAdopted.
    static std::shared_ptr<PeerSession> makeInboundSession(std::string peerMachineID,
                                                           TLSFingerprint fingerprint,
                                                           const std::shared_ptr<PeerSessionOwner>& manager);

    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    const std::string& peerMachineID() const { return peerMachineID_; }
    const Origin& origin() const { return origin_; }
    DeviceRole pairingRole() const { return pairingRole_; }
    const SessionConfig& cfg() const { return cfg_; }
    const std::shared_ptr<platform::DispatchQueue>& controlQueue() const { return controlQueue_; }

    // Runs fn on Core under the session lock; fn must not send, log or call out.
    template <typename Fn>
    auto withLock(Fn&& fn) {
        std::lock_guard guard(lock_);
        return fn(core_);
    }

    void startTimer(bool restart);
    // By origin: outbound dials on controlQueue; inboundSession waits for attachAdopted.
    void start();

    // Current: not finally torn down and either registered (this very object) or never registered.
    // Callers evaluate it under the owner's life-cycle lock.
    bool isCurrent();

    std::optional<platform::NetworkEndpoint> controlDialEndpoint();

    // Takes an accepted connection of the pinned peer, already running on `queue`.
    void attachAdopted(std::shared_ptr<platform::Connection> connection, SessionPurpose purpose,
                       uint64_t sessionID, std::shared_ptr<platform::DispatchQueue> queue,
                       PeerKeyRole keyRole);
    void adoptControlChannel(const std::optional<std::string>& awdlHost);
    // With the login-window key the session keeps no bulk or drive channel.
    void dropSideChannelsForLoginWindowKey();
    void evaluateInputReady();

    // TLS checks of the dials. The control check records the proven key role only while the dial's
    // generation is still the session's.
    bool acceptsControlLeaf(const TLSFingerprint& fingerprint,
                            const std::shared_ptr<std::optional<uint64_t>>& generation,
                            const std::shared_ptr<std::mutex>& generationLock);
    bool acceptsChannelLeaf(const TLSFingerprint& fingerprint, PeerKeyRole keyRole);

    void onChannelLost(ChannelKind kind);

    // ---- dispatch, control ownership, loss and teardown: public ----
    void dispatchControlMessage(const ControlMessage& message);
    void handleControlClaim(const control::ControlClaim& message);
    void handleControlRelease(const control::ControlRelease& message);
    // ---- end dispatch, control ownership, loss and teardown: public ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence: public ----
    void reconcileCapabilities(const control::Capabilities& message);
    void handleLoginWindowKey(const control::LoginWindowKey& message);
    void handleUnpair(const control::Unpair& message);
    void handleWakeEndpoints(const control::WakeEndpoints& message);
    void handleMeshActivity(const control::MeshActivity& message);
    void handleNotchDropPayload(const control::NotchDropPayload& message);
    void handleNotchDropReceipt(const control::NotchDropReceipt& message);
    void handlePointerLockState(const control::PointerLockState& message);
    void handlePeerWillSleep(const control::PeerWillSleep& message);
    void handleWakeDisplay(const control::WakeDisplay& message);
    void handlePeerWillQuit(const control::PeerWillQuit& message);
    void handleLockScreen(const control::LockScreen& message);
    void handleSleepNow(const control::SleepNow& message);
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: public ----

    // ---- motion path, input and the tick: public ----
    void handleSessionKeyOffer(const control::SessionKeyOffer& message);
    void handleSessionKeyAccept(const control::SessionKeyAccept& message);
    void handleMotionEndpoint(const control::MotionEndpoint& message);
    void reevaluateMotionPath();
    // ---- end motion path, input and the tick: public ----

    // ---- arrangement: public ----
    void handleDisplaySet(const control::DisplaySet& message);
    void handleArrangement(const control::Arrangement& message);
    void handleDisplayArrangement(const control::DisplayArrangement& message);
    // ---- end arrangement: public ----

    // ---- clipboard and drag: public ----
    void handleClipboardUpdate(const control::ClipboardUpdate& message);
    void handleClipboardRequest(const control::ClipboardRequest& message);
    void handleClipboardBundle(const control::ClipboardBundle& message);
    void handleClipboardBundleOffer(const control::ClipboardBundleOffer& message);
    void handleClipboardBundleV2(const control::ClipboardBundleV2& message);
    void handleClipboardBundleOfferV2(const control::ClipboardBundleOfferV2& message);
    void handleDragHandoff(const control::DragHandoff& message);
    void handleDragGesture(const control::DragGesture& message);
    // ---- end clipboard and drag: public ----

    // ---- bulk and drive channels: public ----
    using OutboundClipboardPullKey = PeerSessionCore::OutboundClipboardPullKey;
    using BatchRefusal = PeerSessionCore::BatchRefusal;
    using DriveHandler = std::function<void(const std::string& peerID, const DriveMessage& message)>;
    // Drive messages that arrived while no handler was installed or while queued ones are delivered.
    struct PendingDriveRecords {
        std::vector<DriveMessage> records;
        bool draining = false;
    };
    // A registered outbound batch: its ID and the channel every one of its records is written on.
    struct OutboundBatchSlot {
        uint64_t batchID = 0;
        uint64_t sideBit = 0;
        std::shared_ptr<BulkChannel> channel;
        std::string peerID;
    };
    using NativeDragCompletion = std::function<void(std::optional<NativeDragBulkSendFailure> failure)>;
    using NativeDragProgress = std::function<void(uint64_t sent, uint64_t total)>;

    static constexpr size_t maxPendingDriveRecords = 64;
    static constexpr uint64_t bulkReceiverIdleTimeoutNanos = 120'000'000'000;
    static constexpr uint64_t bulkSendStallNanos = 45'000'000'000;
    static constexpr uint64_t pullPartialGraceNanos = 3'600'000'000'000;
    static constexpr uint64_t pullResumeDelayNanos = 1'000'000'000;
    static constexpr uint64_t clipboardCapBytes = 33'554'432;
    static constexpr int64_t bulkReceiverMaxConcurrent = 16;
    static constexpr uint64_t motionYieldWindowNanos = 250'000'000;
    static constexpr uint64_t chunkHoldBackNanos = 4'000'000;
    static constexpr int64_t bulkSendWindow = 8;

    // The queues of the side channels' timers and of outbound batches.
    const std::shared_ptr<platform::DispatchQueue>& bulkSendQueue();
    const std::shared_ptr<platform::DispatchQueue>& driveSendQueue();

    // Bulk channel: reconciliation with the peer's flags (outbound side only), the dial, inbound
    // records and the loss of a channel (stale, redial within the budget, receiver clean-up).
    void dialBulkIfCapable(uint64_t peerCapabilities);
    void dialBulkChannel(const platform::NetworkEndpoint& endpoint);
    void handleBulkRecord(const BulkRecord& record);
    void onBulkChannelLost(const std::shared_ptr<BulkChannel>& channel, const std::string& reason);
    // Offer IDs of the clipboard pulls pending in this session and every registered one.
    std::set<uint64_t> pendingPullOfferIDs();
    // Asks the peer again for every pending clipboard pull, from the bytes already held.
    void resumePendingClipboardPulls();
    // The manager's pull request: remembers the pull and sends clipboardRequest (offset 0 asks from
    // the partial already held). Its cancellation forgets the pull.
    void requestClipboardPull(uint64_t offerID, uint32_t fileIndex, uint64_t offset);
    void cancelClipboardPull(uint64_t offerID, uint32_t fileIndex);
    // The receiver, once the first inbound record created it.
    std::shared_ptr<BulkReceiver> bulkReceiver();

    // Outbound batches. Registration follows one contract for every starter: phase, capability and
    // channel checked, the batch entered under the lock only while the channel is unchanged, a pull
    // served at most once, and a newer clipboard batch superseding the last on both Macs. batchID:
    // the caller's (a native drag transfer ID, or a clipboard bundle ID already announced), else one
    // is allocated.
    std::variant<OutboundBatchSlot, BatchRefusal> registerOutboundBatch(BulkOrigin origin,
                                                                        std::optional<BulkPull> pull,
                                                                        std::optional<uint64_t> batchID);
    uint64_t nextBulkID();
    // The manager's sendFiles once the files are enumerated: registers and queues the batch.
    std::variant<BulkSendHandle, BatchRefusal> sendFileBatch(std::vector<BulkSendItem> items,
                                                             BulkOrigin origin, std::optional<BulkPull> pull,
                                                             uint64_t offset);
    // The manager's native drag upload once its source yielded the item: answers the completion
    // itself when the batch cannot be registered.
    void sendNativeDragRepresentation(BulkSendItem item, uint64_t transferID, uint64_t declaredBytes,
                                      Bytes sha256, NativeDragProgress onProgress,
                                      NativeDragCompletion completion);
    void runOutboundBatch(std::vector<BulkSendItem> items, BulkOrigin origin, uint64_t batchID,
                          std::optional<BulkPull> pull, uint64_t offset, uint64_t sideBit,
                          std::shared_ptr<BulkChannel> channel, std::string peerID);
    void runNativeDragRepresentationSend(BulkSendItem item, uint64_t transferID, uint64_t declaredBytes,
                                         Bytes sha256, std::shared_ptr<BulkChannel> channel,
                                         NativeDragProgress onProgress, NativeDragCompletion completion);
    // The send step of every batch: the record goes to the channel the batch started on; a chunk's
    // completion is held back while the pointer moves on the peer.
    void pacedBulkWrite(BulkRecord record, const std::shared_ptr<BulkChannel>& channel,
                        std::function<void()> then);
    void finishPacedBulkWrite(BulkTag tag, std::function<void()> then);
    // The records a batch may have outstanding: one while the pointer moves on the peer.
    int64_t bulkSendWindowNow();
    // The done step of a file or clipboard batch: reports sent or canceled once.
    void bulkBatchDidFinish(uint64_t batchID);
    void failOutboundBatches(const std::vector<uint64_t>& batchIDs, const std::string& reason);
    // Cancels the latest clipboard batch on both Macs (control claims, releases and handovers).
    void cancelOutboundClipboardBatch();
    // The manager's cancels of one batch, and of one native drag transfer.
    void cancelBulk(uint64_t batchID);
    void cancelNativeDragRepresentation(uint64_t transferID);

    // Tick step: canceled IDs pruned, a stalled batch's channel recycled, idle inbound transfers
    // reaped.
    void bulkTick();
    // After Core::resetLinkBulk under the lock: cancels what it took, fails its batches ("session
    // torn down") and every inbound transfer ("channel torn down").
    void finishBulkLinkReset(PeerSessionCore::BulkLinkReset reset);

    // Drive channel.
    void dialDriveIfCapable(uint64_t peerCapabilities);
    void dialDriveChannel(const platform::NetworkEndpoint& endpoint);
    void handleDriveRecord(const DriveMessage& message);
    void onDriveChannelLost(const std::shared_ptr<DriveChannel>& channel);
    // The two locked steps of installing a drive handler: true when a delivery loop must start;
    // then the queued records with the handler, or nothing (and the loop ends).
    bool installDriveHandler(std::optional<DriveHandler> handler);
    std::pair<std::vector<DriveMessage>, std::shared_ptr<ClosureRef<DriveHandler>>> takePendingDriveRecords();
    // The manager's setDriveHandler: installs (or clears) and delivers what waited, on this thread.
    void setDriveHandler(std::optional<DriveHandler> handler);
    // False without a drive channel.
    bool sendDriveMessage(const DriveMessage& message);
    bool hasDriveChannel();
    void finishDriveLinkReset(PeerSessionCore::DriveLinkReset reset);
    // ---- end bulk and drive channels: public ----

private:
    PeerSession(std::string peerMachineID, Origin origin, DeviceRole pairingRole,
                std::shared_ptr<UnpinnedPairingAttempt> attempt,
                const std::shared_ptr<PeerSessionOwner>& manager);

    void startOutbound();
    void dialControlChannel();
    void dialReliableInput(uint64_t generation, uint64_t sessionID);
    std::shared_ptr<platform::Connection> makeChannelConnection(const platform::NetworkEndpoint& endpoint,
                                                                std::shared_ptr<platform::TlsOptions> tls);
    using ReadyAction = std::function<void()>;
    void onConnectionState(const platform::ConnectionState& state, const ReadyAction& onReady,
                           ChannelKind kind);
    void onControlChannelReady(uint64_t generation, uint64_t sessionID);
    void onControlEstablished();
    void sendHello();
    void udpWaitExpired(uint64_t generation);
    void reportStatus(PeerStatus status);
    void retire();
    void installStateHandler(const std::shared_ptr<platform::Connection>& connection, ChannelKind kind,
                             ReadyAction onReady);
    void receiveControlMessage(const ControlMessage& message);
    uint64_t now() const;
    std::optional<PinnedPeer> pinFor(const std::string& peerID, PeerKeyRole role);

    // ---- dispatch, control ownership, loss and teardown: private ----
    // ---- end dispatch, control ownership, loss and teardown: private ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence: private ----
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: private ----

    // ---- motion path, input and the tick: private ----
    // ---- end motion path, input and the tick: private ----

    // ---- arrangement: private ----
    // ---- end arrangement: private ----

    // ---- clipboard and drag: private ----
    // ---- end clipboard and drag: private ----

    // ---- bulk and drive channels: private ----
    std::shared_ptr<platform::Connection> makeSideChannelConnection(
        const platform::NetworkEndpoint& endpoint);
    std::optional<platform::NetworkEndpoint> originDialEndpoint() const;
    void startBulkChannel(const std::shared_ptr<BulkChannel>& channel, bool adopted);
    void adoptBulkConnection(std::shared_ptr<platform::Connection> connection,
                             std::shared_ptr<platform::DispatchQueue> queue);
    void adoptDriveConnection(std::shared_ptr<platform::Connection> connection,
                              std::shared_ptr<platform::DispatchQueue> queue);
    void startDriveChannel(const std::shared_ptr<DriveChannel>& channel, bool adopted);
    void reportDriveChannelReady();
    // Runs dial after the delay on queue when check still holds for the decision's generation.
    void redialIfStillWanted(const PeerSessionCore::RedialDecision& decision,
                             const std::shared_ptr<platform::DispatchQueue>& queue,
                             bool (PeerSessionCore::*check)(uint64_t) const,
                             void (PeerSession::*dial)(const platform::NetworkEndpoint&));
    // Inside bulkReceiverLock_: the receiver, and whether it was just made.
    std::pair<std::shared_ptr<BulkReceiver>, bool> obtainBulkReceiver();
    void wireBulkReceiver(BulkReceiver& receiver, const std::string& peerID);
    void removePendingPull(uint64_t offerID, uint32_t fileIndex);
    void sendBulkCancel(const std::shared_ptr<BulkChannel>& channel, uint64_t transferID, uint64_t batchID);
    struct NativeDragSendState;
    void completeNativeDragRepresentationSend(uint64_t transferID,
                                              const std::shared_ptr<NativeDragSendState>& state);

    std::once_flag bulkSendQueueOnce_;
    std::shared_ptr<platform::DispatchQueue> bulkSendQueue_;
    std::once_flag driveSendQueueOnce_;
    std::shared_ptr<platform::DispatchQueue> driveSendQueue_;
    // bulkReceiverBox: never taken while the session lock is held.
    std::mutex bulkReceiverLock_;
    std::shared_ptr<BulkReceiver> bulkReceiver_;
    // pendingDriveRecordsBox, then driveHandlerBox inside it; neither with the session lock held.
    std::mutex pendingDriveRecordsLock_;
    PendingDriveRecords pendingDriveRecords_;
    std::mutex driveHandlerLock_;
    std::shared_ptr<ClosureRef<DriveHandler>> driveHandler_;
    // ---- end bulk and drive channels: private ----

    const std::string peerMachineID_;
    const Origin origin_;
    const DeviceRole pairingRole_;
    const SessionConfig cfg_;
    std::shared_ptr<platform::DispatchQueue> controlQueue_;
    std::mutex lock_;
    Core core_;
    std::weak_ptr<PeerSessionOwner> manager_;
    platform::Logger log_{"app.ferrovel", "session"};
};

const char* channelKindName(PeerSession::ChannelKind kind);

}  // namespace ferrovel
