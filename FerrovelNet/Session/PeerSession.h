#pragma once
// One link to one paired (or pairing) Mac: its channels, its state under one lock, and the steps that
// bring the link up. Created and registered only by the manager (PeerSessionOwner).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelCore/Support/DeviceRole.h"
#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/EdgeCrossing/ControlFeedOrigin.h"
#include "FerrovelNet/EdgeCrossing/ExitReason.h"
#include "FerrovelNet/Bulk/BulkSendItem.h"
#include "FerrovelNet/Bulk/TransferSequencer.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/Channels/DriveChannel.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "FerrovelNet/Session/PairingFailure.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"
#include "FerrovelSecurityTransport/Pairing/PairingSession.h"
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
        Bytes alreadyRead;  // inbound: the pairing bytes read before the session took the connection

        static Origin outbound(platform::NetworkEndpoint control);
        static Origin inbound(std::shared_ptr<platform::Connection> control,
                              std::shared_ptr<platform::DispatchQueue> queue, TLSFingerprint fingerprint);
        static Origin inbound(std::shared_ptr<platform::Connection> control,
                              std::shared_ptr<platform::DispatchQueue> queue, TLSFingerprint fingerprint,
                              Bytes alreadyRead);
        static Origin inboundSession(TLSFingerprint fingerprint);
    };
    using Phase = PeerSessionPhase;
    using LinkReadiness = ferrovel::LinkReadiness;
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
    // How long the control and reliable-input connections may leave data unacknowledged.
    static constexpr uint32_t channelUserTimeoutMs = 4000;
    // How long a session that waits for its peer to dial again keeps a control connection that is
    // still open after its reliable input ended: the peer closes both when it leaves, and what it sent
    // on control before closing (an unpair) must be read before the link is given up.
    static constexpr uint64_t reliableInputEndGraceNanos = 1'000'000'000;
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

    // The peer's machine ID: the provisional key a pairing responder was made under until the peer is
    // pinned, the pinned machine ID from then on (the key the manager then files the session under).
    std::string peerMachineID() const;
    const Origin& origin() const { return origin_; }
    DeviceRole pairingRole() const { return pairingRole_; }
    const SessionConfig& cfg() const { return cfg_; }
    const std::shared_ptr<platform::DispatchQueue>& controlQueue() const { return controlQueue_; }

    // Runs fn on Core under the session lock; fn must not send, log or call out.
    template <typename Fn>
    auto withLock(Fn&& fn) {
        std::lock_guard guard(lock_);
        lockedSections_.fetch_add(1, std::memory_order_relaxed);
        return fn(core_);
    }
    // How many sections have run under the session lock, to measure how many one piece of work takes.
    uint64_t lockedSectionCount() const { return lockedSections_.load(std::memory_order_relaxed); }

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

    // The one plain send: on the control channel when there is one and it is not closing; false when
    // nothing went out (no channel, closing, or the message does not encode within the frame limit).
    bool sendControl(const ControlMessage& message);
    // Builds and sends the message only while the session is established and its peer advertises
    // `flag` (both read under the lock); false when nothing went out.
    bool sendControlIfPeerAdvertises(uint64_t flag, const std::function<ControlMessage()>& makeMessage);

    // ---- dispatch, control ownership, loss and teardown: public ----
    using RejectReason = Core::RejectReason;
    static constexpr uint64_t reconnectBaseNanos = 200'000'000;
    static constexpr uint64_t reconnectMaxNanos = 10'000'000'000ull;

    // Dispatch: the gates every control message passes, then its handler. Called by
    // receiveControlMessage once the message is known to be current.
    void dispatchControlMessage(const ControlMessage& message);
    void handleControlClaim(const control::ControlClaim& message);
    void handleControlRelease(const control::ControlRelease& message);
    void handleScreenIdentitySet(const control::ScreenIdentitySet& message);
    void handleMeshRoster(const control::MeshRoster& message);
    void handleJumpSwitcherToggle(const control::JumpSwitcherToggle& message);
    void handleJumpSwitcherSelection(const control::JumpSwitcherSelection& message);
    void handleClipboardOffer(const control::ClipboardOffer& message);

    // Control ownership. Feeds one input to the ownership machine and carries out what follows; quiet
    // (final teardown) publishes no inputReady.
    void applyControlInput(const ControlInput& input, bool quiet, const ControlFeedOrigin& origin);
    void performControlEffects(const std::vector<ControlEffect>& effects, bool quiet);
    // What the effect sink is told when this Mac stops driving the peer; none for inputs that do not
    // end driving for a reason worth reporting.
    static std::optional<ExitReason> exitReason(const ControlInput& input, const ControlFeedOrigin& origin);
    void resumeControlIfNothingRefuses();
    // Makes this session's peer the only controller of this Mac; the sessions whose controller it
    // displaced.
    std::vector<std::shared_ptr<PeerSession>> takeGranteeRole();
    void releaseDisplacedController(const std::string& claimedBy);
    // Stops this Mac driving any other peer.
    void yieldControllerRoles(const std::string& claimedBy);
    // This Mac starts driving a peer: every controller of this Mac is released.
    void releaseGranteeRoles();
    // Releases what the machine holds and, when it is the controller, clears it.
    void revokeController(const std::string& machineID, bool notifyPeer);
    void resumeControllerHold();
    void endControllerHold(const std::string& reason);
    void resetMotionSendState();

    // Loss and teardown. stop ends the session (channelsOnly: only the channel teardown), retiring it
    // only when asked and the registry holds nothing else under its peer ID.
    void stop(bool channelsOnly, bool retire);
    // Closes every connection and resets the link; the session, its phase and registration stay.
    void tearDownChannels();
    void finishTeardown(bool retire, const std::shared_ptr<PeerSessionOwner>& manager,
                        const std::string& peerMachineID);
    // Retires through the manager, or stops with retirement when the manager is gone.
    void retireFromManager();
    // Of two Macs that could both act, the one whose machine ID sorts first acts.
    static bool isDesignatedDialer(const std::string& selfMachineID, const std::string& peerMachineID);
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

    // Whether a login-window key is already pinned, main or login-window, for a Mac other than the peer.
    bool isKeyPinnedToAnotherMac(const Bytes& key);
    // Each sends only when the session is established and the peer advertises the matching flag.
    void sendWakeEndpointsIfCapable(const std::vector<WireWakeEndpoint>& endpoints);
    void sendMeshRosterIfCapable();
    void sendMeshSettingsIfCapable(const MeshSettingsDocument& document);
    // This Mac's link context, unless this peer was already told it (the tick's rule).
    void sendNetworkContextIfChanged(const NetworkLinkContext& context);
    void sendLoginWindowKeyIfCapable();

    // The pairing link: a dialed one once ready, and the one an unpinned Mac dialed to this Mac.
    void onPairingChannelReady(const std::optional<TLSFingerprint>& presentedFingerprint);
    void startInboundPairingChannel();
    // Every handshake message of the pairing link arrives here.
    // `from` is the pairing channel the message came on; none for a message handed in directly.
    void receiveHandshakeMessage(const SecurityHandshakeMessage& message,
                                 const std::shared_ptr<SecurityHandshakeChannel>& from = nullptr);
    void handleHandshakeMessage(const SecurityHandshakeMessage& message,
                                const std::shared_ptr<SecurityHandshakeChannel>& from = nullptr);
    // Hands a message to the exchange and carries out its events; false when one of them failed, or
    // when no exchange runs.
    bool feedPairing(const SecurityHandshakeMessage& message);
    // Carries out the exchange's events in order (also those of the local Pair press).
    void performPairingActions(const std::vector<PairingEvent>& events);
    void pivotIfBothConfirmed();
    void pivotToPinnedSession();
    void undoLocalPinAfterRefusal();
    // Tells the owner once why this pairing ended without pairing: always for a pairing this Mac
    // dialled, for one a Mac dialled in only once its words were shown here. Nothing after this Mac
    // ended the pairing itself.
    void reportPairingFailure(PairingFailure why);
    // The pairing link closed while pairing and no teardown of this session asked for it.
    void pairingLinkLost();
    // Runs a session operation later on the control queue, unless the session is gone by then.
    void scheduleOnControlQueue(std::function<void(PeerSession&)> operation);
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: public ----

    // ---- re-advertising and system resume: public ----
    // Sends the owner's advertised flags on the control channel, whatever the phase; nothing without
    // a channel.
    void readvertiseCapabilities();
    // After this Mac woke: an established session with a pinned peer forgets its probe tokens and
    // liveness stamps, proves its motion path again and re-advertises its motion endpoint when the
    // awdl0 host changed. Nothing is torn down.
    void refreshAfterSystemResume();
    // ---- end re-advertising and system resume: public ----

    // ---- motion path, input and the tick: public ----
    void handleSessionKeyOffer(const control::SessionKeyOffer& message);
    void handleSessionKeyAccept(const control::SessionKeyAccept& message);
    void handleMotionEndpoint(const control::MotionEndpoint& message);
    void reevaluateMotionPath();
    // Once per establishment: the designated side offers session keys, then the listener is bound.
    void beginMotionPathSetup();
    // Binds the UDP listener for this link's inbound motion unless the link has one.
    void startMotionListener();
    void motionListenerStateChanged(const platform::ListenerState& state,
                                    const std::shared_ptr<platform::UdpListener>& listener);
    // Books a new inbound flow of the listener, starts it and reads it.
    void acceptMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow,
                          const std::shared_ptr<platform::DispatchQueue>& queue);
    // A fresh key offer; callers decide whether one is due.
    void sendSessionKeyOffer();
    // Offers when this side is designated, holds no keys and has not offered in the last 5 s.
    void offerSessionKeyIfDesignated();
    // One datagram that arrived on an inbound flow of the listener; any thread (the flow's network
    // thread as it reads).
    void handleMotionDatagram(ByteView datagram, const std::shared_ptr<platform::UdpFlow>& flow);
    // A reliable-input frame from the reliable channel (viaTCP) or from its datagram copy.
    void receiveReliableFrame(const ReliableInputFrame& frame, bool viaTCP);

    // One captured event toward the peer this Mac drives: gestures, must-deliver and non-motion
    // events by the reliable road, pointer motion by UDP or, while UDP is not usable, over TLS.
    void sendOutgoingInput(const Bytes& event, bool mustDeliver);
    // Queues one event as the next reliable frame.
    void sendReliableInput(const Bytes& event);
    // Stamps a trackpad gesture event with its gesture ID and ordinal and sends it when it informs.
    void trackGesturePhase(Bytes event);
    void flushCoalescedMotion();
    void flushFallbackMotion();
    void sendMotionDatagram(const Bytes& datagram, Core::DatagramKind kind);

    // An acknowledged probe: a matching token re-evaluates the motion path.
    void handleUdpProbeAck(const control::UdpProbeAck& message);
    // Builds and sends the probes due now.
    void sendUDPProbes();
    // Arms the next 100 ms check of the UDP retry series while UDP is unproven.
    void scheduleUDPRetryCheck();
    // The fallback watchdog's rung: re-key in place, or drive one reconnect.
    void performMotionFallbackAction(Core::MotionFallbackAction action, uint64_t activeNanos);

    // The 250 ms tick's handler.
    void tick();
    // Tells the peer at once that the reliable-input channel is ready here, so that its view of this
    // side does not wait for the next heartbeat of the cadence.
    void sendReadinessHeartbeat();
    // Replaces the secondary channel with a fresh one toward the peer's awdl0 address.
    void redialMotionSecondary(const std::string& host, uint16_t peerPort, bool deadPath);
    // Marks the secondary suspended while this Mac's awdl0 has no address; logs once.
    void suspendMotionSecondary();
    std::string dualPathDropTraceMessage();
    // ---- end motion path, input and the tick: public ----

    // ---- arrangement: public ----
    void handleDisplaySet(const control::DisplaySet& message);
    void handleArrangement(const control::Arrangement& message);
    void handleDisplayArrangement(const control::DisplayArrangement& message);
    // Sends this Mac's display set and pair arrangement unless the same went out within a second; true
    // when a send was due (whether or not a control channel existed).
    bool publishArrangementIfChanged();
    // Only the display set, without the repeat check.
    void sendDisplaySetIfCapable();
    // This Mac's screen identities, to a peer that speaks the shared mesh arrangement.
    void sendScreenIdentitySetIfCapable();
    // Established with a peer that advertises the shared mesh arrangement.
    bool isMeshCapable();
    // The mesh document, to a mesh-capable peer only; true when it went out.
    bool sendMeshDocumentIfCapable(const MeshArrangement& document);
    // The document's two-Mac form, to a peer that is not mesh capable, and only with an origin.
    bool sendPairFormIfNotMesh(const std::vector<WireDisplayVirtualOrigin>& origins, const MeshStamp& stamp);
    // Validates the current pair placement, installs it in the edge router and reports it.
    void installPairPlacement();
    // Whether a pairwise arrangement from this peer may become a mesh edit proposal.
    bool acceptsLegacyMeshProposal(const char* label);
    // The manager's flows: this Mac's displays changed; the user edited the pair arrangement; the mesh
    // arrangement was projected onto this pair (peerReportComplete: the peer's screen report is whole).
    void applyLocalDisplays(const std::vector<Display>& displays);
    void commitLocalArrangementEdit(const std::vector<WireDisplayVirtualOrigin>& origins);
    // Unless forced, origins equal to the current ones change and store nothing; false then.
    bool applyMeshProjection(const std::vector<WireDisplayVirtualOrigin>& origins, bool force,
                             bool peerReportComplete);
    // The placement installed in the edge router, else the one the pair arrangement gives (none until
    // this Mac's displays are known).
    std::optional<LayoutPlacement> currentPlacement();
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
    void handleDragGesturePiece(const control::DragGesturePiece& piece);
    // Applies one routed update to this link's gesture table; a refused install is logged and returned.
    std::optional<DragGestureAdmissionRefusal> applyGestureLinkUpdate(const DragGestureLinkUpdate& update);
    // Replaces the gesture table with a fresh one for this Mac and the peer; whether it held live gestures.
    bool resetDragGestures();
    // Turns one bundle into what this peer understands and sends it; true when a message was due.
    bool sendClipboardBundle(uint64_t sequence, const ClipboardRepresentationBundle& bundle,
                             const ClipboardBundleRoute& route, ClipboardDirection direction,
                             const std::optional<ClipboardCompressedBundle>& compressed);
    ClipboardDirection currentClipboardDirection();
    // This Mac may send its clipboard to the peer: the session is established and, with one-way,
    // this Mac is the pairing's host; and the peer advertises every bit of `flags`.
    bool outboundClipboardEligible(ClipboardDirection direction, uint64_t flags);
    // The control channel of such a session, or null.
    std::shared_ptr<ControlChannel> outboundClipboardControl(ClipboardDirection direction, uint64_t flags);
    // The first plain-text representation as a clipboardUpdate fits one control frame.
    static bool plainTextFitsControlFrame(const ClipboardRepresentationBundle& bundle);
    // The top bit of every bulk batch and transfer ID this Mac allocates on the link: set when the
    // peer's machine ID sorts before this Mac's, so the two sides never collide.
    static uint64_t bulkSideBit(const std::string& selfMachineID, const std::string& peerMachineID);
    // ---- end clipboard and drag: public ----

    // ---- control requests of the owner: public ----
    // The local user touched this Mac while a peer drives it: the controller is dropped (its held
    // input released, told with controlRelease, its status back to inputReady) and claims are
    // debounced from now on; then this Mac's own driving of the peer ends as an ordinary exit.
    void reclaimLocalInput();
    // Everything any peer holds down here is released, and a controller of this Mac is dropped and
    // told. This Mac's own driving of the peer is left alone.
    void releaseEverythingHeld();
    // pointerLockState to an established peer that advertises it; nothing otherwise.
    void sendPointerLockState(bool locked);
    // ---- end control requests of the owner: public ----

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
    // `from`: the channel that delivered it (none when it is no longer known).
    void handleBulkRecord(const BulkRecord& record, BulkChannel* from);
    void onBulkChannelLost(const std::shared_ptr<BulkChannel>& channel, const std::string& reason);
    // Offer IDs of the clipboard pulls pending in this session and every registered one.
    std::set<uint64_t> pendingPullOfferIDs();
    // Asks the peer again, from the bytes already held, for every pending clipboard pull not yet asked
    // on `channel`, while it is the current bulk channel.
    void resumePendingClipboardPulls(const BulkChannel& channel);
    // The manager's pull request: remembers the pull and sends clipboardRequest (offset 0 asks from
    // the partial already held). Its cancellation forgets the pull.
    // A pull already pending is not asked again (true without a send); false when not established.
    bool requestClipboardPull(uint64_t offerID, uint32_t fileIndex, uint64_t offset);
    void cancelClipboardPull(uint64_t offerID, uint32_t fileIndex);
    // The receiver, once the first inbound record created it.
    std::shared_ptr<BulkReceiver> bulkReceiver();

    // Outbound batches. Registration follows one contract for every starter: phase, capability and
    // channel checked, the batch entered under the lock only while the channel is unchanged, a pull
    // served at most once, and a newer clipboard batch superseding the last on both Macs. batchID:
    // the caller's (a native drag transfer ID, or a clipboard bundle ID already announced), else one
    // is allocated.
    static std::optional<BatchRefusal> batchReadinessRefusal(Phase phase, uint64_t capabilities, bool hasChannel,
                                                             BulkOrigin origin);
    std::variant<OutboundBatchSlot, BatchRefusal> registerOutboundBatch(BulkOrigin origin,
                                                                        std::optional<BulkPull> pull,
                                                                        std::optional<uint64_t> batchID);
    uint64_t nextBulkID();
    // Why a batch of the origin could not start now (not established, no bulk channel or capability,
    // or a peer that does not know native drag representations); none when it could.
    std::optional<BatchRefusal> outboundBatchRefusal(BulkOrigin origin);
    // A notch drop receipt to an established peer that advertises notch drops.
    void sendNotchDropReceipt(uint64_t operationID, WireNotchDropReceipt status);
    // The manager's sendFiles once the files are enumerated: registers and queues the batch.
    std::variant<BulkSendHandle, BatchRefusal> sendFileBatch(std::vector<BulkSendItem> items,
                                                             BulkOrigin origin, std::optional<BulkPull> pull,
                                                             uint64_t offset);
    // The manager's native drag upload once its source yielded the item: answers the completion
    // itself when the batch cannot be registered.
    void sendNativeDragRepresentation(BulkSendItem item, uint64_t transferID, uint64_t declaredBytes,
                                      Bytes sha256, NativeDragProgress onProgress,
                                      NativeDragCompletion completion);
    // Streams one registered batch; `whenSent` (when given) runs once the sender is done, before the
    // batch's end is reported.
    void runOutboundBatch(std::vector<BulkSendItem> items, BulkOrigin origin, uint64_t batchID,
                          std::optional<BulkPull> pull, uint64_t offset, std::shared_ptr<BulkChannel> channel,
                          std::string peerID, std::function<void()> whenSent = nullptr);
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
    // The manager's cancels of one batch (the peer told, and what this Mac receives of it ended and
    // its partials removed), and of one native drag transfer.
    void cancelBulk(uint64_t batchID);
    void cancelNativeDragRepresentation(uint64_t transferID);

    // Tick step: canceled IDs pruned, a stalled batch's channel recycled, idle inbound transfers
    // reaped.
    void bulkTick();
    // After Core::resetLinkBulk under the lock: cancels what it took, fails its batches ("session
    // torn down") and every inbound transfer ("channel torn down"), and ends the clipboard pulls
    // still asked of the peer.
    void finishBulkLinkReset(PeerSessionCore::BulkLinkReset reset);
    // Every pull in pendingClipboardPulls, taken out and reported failed for the reason, as the
    // receiver reports a failed pull.
    void failPendingClipboardPulls(const std::string& reason);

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
                           ChannelKind kind, const std::shared_ptr<platform::Connection>& connection);
    void onControlChannelReady(uint64_t generation, uint64_t sessionID);
    void onControlEstablished();
    // Holds a reliable-input connection that came before its control connection; attaches the held
    // ones of the session whose control connection is now established; closes one past its bound.
    void holdEarlyReliableInput(std::shared_ptr<platform::Connection> connection,
                                std::shared_ptr<platform::DispatchQueue> queue, uint64_t sessionID,
                                PeerKeyRole keyRole);
    void attachHeldReliableInput();
    // The reliable frames that came just before the peer's claim, applied in order once it is taken.
    void replayPreClaimFrames();
    void drainReliableApplyQueue(Core::ReliableApply first);
    // What runs when the peer ends the stream of a control or reliable-input connection.
    std::function<void()> endOfStreamHandler(const std::shared_ptr<platform::Connection>& connection,
                                             ChannelKind kind);
    void expireHeldReliableInput(uint64_t id);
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
    void handleHelloVersion(const control::Hello& message, const std::string& peerID);
    void handleHeartbeat(const control::Heartbeat& message, const std::string& peerID);
    void handleNetworkContext(const control::NetworkContext& message, const std::string& peerID);
    void handleEdgeApproachHint(const control::EdgeApproachHint& message);
    void handleMeshArrangement(const control::MeshArrangement& message, const std::string& peerID);
    void handleMeshSettings(const control::MeshSettings& message, const std::string& peerID);

    void sendControlClaim(Point entry);

    void routeChannelLoss(bool isCurrent);
    void handleChannelLoss();
    Core::HoldDecision controllerHoldDecision();
    void scheduleReconnectOrRetire();
    // Why this side waits for the peer to dial again after a loss instead of dialing (none: it dials).
    const char* redialAwaitReason(const std::string& peerID);
    // The end of the session's reliable-input connection while its control connection is still up,
    // on a side that would then wait for the peer's redial: the loss waits for the control connection
    // to end (after whatever the peer sent on it) or for the grace to pass. False: a loss now.
    bool deferReliableInputLoss(const std::shared_ptr<platform::Connection>& ended);
    bool waitsOnControlAfterReliableEnd(const std::shared_ptr<platform::Connection>& ended);
    void reliableInputEndGraceEnded(const std::weak_ptr<platform::Connection>& ended,
                                    const std::weak_ptr<platform::Connection>& control);
    void awaitPeerRedial(const char* why);
    void fireReconnect(uint64_t generation);
    void failDragBulkReceives();
    // ---- end dispatch, control ownership, loss and teardown: private ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence: private ----
    void dialPairingChannel();
    // Delivery from one pairing link: dropped once the session no longer holds that link (closed by
    // the pivot or replaced), so a message still in flight cannot act on the session that follows.
    void receiveOnPairingChannel(const std::weak_ptr<SecurityHandshakeChannel>& channel,
                                 const SecurityHandshakeMessage& message);
    // The peer's ID and flags, read together under the lock.
    std::pair<std::string, uint64_t> peerAndCapabilities();
    // The control channel when the session is established with a peer that advertises `flag`.
    std::shared_ptr<ControlChannel> establishedControlFor(uint64_t flag);
    // Carries out the pin write of a verified peer; false when the remaining events must not run.
    bool persistPeerPin(const PairingEvent::PinPeer& peer);
    void removePinLogged(const std::string& machineID);
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: private ----

    // ---- motion path, input and the tick: private ----
    // Sends on the control channel of this moment; nothing without one.
    // The advertised awdl0 address lower-cased when it is a bare link-local literal; else none, logged.
    std::optional<std::string> validatedAwdlHost(const std::string& host) const;
    // Reads an inbound flow of the motion listener: each datagram is opened and acted on on the
    // thread that read it, with no queue between the socket and the sink.
    void receiveMotion(const std::shared_ptr<platform::UdpFlow>& flow);
    void transmitReliableFrame(Core::ReliableTransmit transmit);
    void reliableFrameSendDidComplete(uint64_t sendTimeNanos);
    void runUDPRetryCheck(uint64_t generation);
    // A control dial that stayed unready for 8 s: once more at the advertised address, else a loss.
    void controlDialTimedOut(bool whilePairing);
    // Injects one admitted frame of the controlling peer and keeps what it holds down.
    void applyReliableFrame(const Core::ReliableApply& apply);
    // Logs each cause of a reliable-input drop the first time this link meets it, after the lock.
    void logReliableDrops();
    // The same for causes already taken from the core in a section that had other work.
    void logReliableDrops(const std::vector<ReliableDropCause>& causes);
    // ---- end motion path, input and the tick: private ----

    // ---- arrangement: private ----
    // With what the store holds for the current machines, read outside the lock.
    PeerSessionCore::ArrangementContext arrangementContext();
    // Reads what a step names into its context, outside the lock.
    void readStoreInto(PeerSessionCore::ArrangementContext& context, const StoreReads& reads);
    // Runs `step` under the lock once the context holds what `reads` (under the same lock) names; when
    // it does not, the lock is let go, the store read and the step tried again. Then writes what the
    // steps persisted.
    template <typename Reads, typename Step>
    auto withStoredArrangement(PeerSessionCore::ArrangementContext& context, Reads reads, Step step);
    // Writes what the steps persisted, after the lock.
    void flushArrangementWrites();
    // Who drives whom on this link, read under the lock.
    PeerSessionCore::PairControlState pairControlState(const Core& core) const;
    // Establishment: this Mac's displays from the manager, the stored arrangement restored, then sent.
    void establishArrangement();
    void offerLegacyMeshProposal(const char* label, const std::vector<WireDisplayVirtualOrigin>& origins,
                                 uint64_t revision, const std::string& editor);
    // The controller and driving state released when the peer left the placement.
    void releaseControlForPlacement(const PeerSessionCore::PairControlState& control);
    // Acts on a decision about an incoming arrangement that is not applied (re-sending ours where the
    // decision asks it); true only when the arrangement is to be applied.
    bool proceedWithArrangement(PeerSessionCore::ArrangementOutcome outcome);
    // ---- end arrangement: private ----

    // ---- clipboard and drag: private ----
    bool clipboardGateAllows(ClipboardDirection direction);
    // The steps the four bundle messages share: concealed content dropped with its line, the validator's
    // verdict, the shared sequence gate. The manager to deliver to, or none when the bundle is dropped.
    std::shared_ptr<ClipboardRole> admitInboundBundle(bool concealed, const char* concealedLine, bool valid,
                                                      uint64_t sequence, std::string& peerID);
    bool sendPlainTextFallback(const ClipboardRepresentationBundle& bundle, bool fits);
    // Whether the session holds a bulk channel to carry a bundle by bulk.
    bool bulkChannelAvailable();
    // Starts the bulk transfer of one announced bundle: one item per (UTI, bytes).
    void sendClipboardBundleBulk(std::vector<std::pair<std::string, Bytes>> representations,
                                 uint64_t batchID);
    // The next bulk batch ID of this link (side bit and the link's counter), or none without one.
    std::optional<uint64_t> allocateClipboardBatchID();
    // On the bulk send queue: stages one file per representation, streams them as the registered
    // batch and removes the staged files once the sender is done.
    void stageAndSendClipboardBundle(std::vector<std::pair<std::string, Bytes>> representations,
                                     OutboundBatchSlot slot);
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
    // Orders the arrangement store's reads and writes outside the session lock, so a read never finds
    // the store behind what a step persisted. Taken before the session lock, never inside it.
    std::mutex arrangementStoreOrder_;

    // The key the session was made under; its queues keep this label.
    const std::string peerMachineID_;
    mutable std::mutex currentPeerMachineIDLock_;
    std::string currentPeerMachineID_;
    const Origin origin_;
    const DeviceRole pairingRole_;
    const SessionConfig cfg_;
    std::shared_ptr<platform::DispatchQueue> controlQueue_;
    std::mutex lock_;
    std::atomic<uint64_t> lockedSections_{0};
    Core core_;
    std::weak_ptr<PeerSessionOwner> manager_;
    // The manager seen through the one role a step needs; null once the manager is gone.
    template <typename Role>
    std::shared_ptr<Role> ownerRole() const {
        auto manager = manager_.lock();
        return std::shared_ptr<Role>(manager, manager.get());
    }
    platform::Logger log_{"app.ferrovel", "session"};
};

const char* channelKindName(PeerSession::ChannelKind kind);

}  // namespace ferrovel
