#pragma once
// All mutable state of one peer session. It lives inside the session's lock; the functions here are
// the pure decision steps that run under that lock (no sends, logs or callbacks).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "FerrovelNet/Motion/MotionDebugStats.h"
#include "FerrovelNet/Session/ArrangementState.h"
#include "FerrovelNet/Session/BulkState.h"
#include "FerrovelNet/Session/ClipboardDragState.h"
#include "FerrovelNet/Session/ControlState.h"
#include "FerrovelNet/Session/EarlyReliableInput.h"
#include "FerrovelNet/Session/LinkState.h"
#include "FerrovelNet/Session/MotionState.h"
#include "FerrovelNet/Session/PairingState.h"
#include "FerrovelNet/Session/SessionConfig.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

class ControlChannel;
class ReliableInputChannel;

enum class PeerSessionPhase : uint8_t { idle, pairing, session };

// How a control connection was taken into the session.
struct ControlAdoptionOutcome {
    enum class Kind : uint8_t { reestablished, freshEstablishment };
    Kind kind = Kind::freshEstablishment;
    // Sent once the adoption is complete (reestablished only).
    std::optional<ControlMessage> message;
};

// Each concern's fields live in its own state type; the decisions that read across concerns (the
// link with the motion path, the reset of everything) are the Core's own.
struct PeerSessionCore : ControlState,
                         PairingState,
                         MotionState,
                         ArrangementState,
                         BulkState,
                         ClipboardDragState {
    // Life cycle and link.
    PeerSessionPhase phase = PeerSessionPhase::idle;
    std::string peerID;
    std::shared_ptr<ControlChannel> control;
    std::shared_ptr<ReliableInputChannel> reliable;
    std::shared_ptr<platform::Connection> controlConn;
    std::shared_ptr<platform::Connection> reliableConn;
    uint64_t sessionID = 0;
    // Where the link stands; it changes only through advanceLink.
    LinkState link = LinkState::down;
    // An impossible link step met in a build without assertions, for the session to log after the lock.
    std::optional<std::pair<LinkState, LinkEvent>> refusedLinkStep;
    // Reliable-input connections that arrived before their control connection was adopted.
    EarlyReliableInput earlyReliable;
    // What heartbeats said of the reliable-input channel on this link, both ways; a link that starts
    // over (down or re-establishing) forgets both. Ours: none before the first heartbeat.
    std::optional<bool> heartbeatSaidReady;
    bool peerSaidReady = false;
    bool reconnectInFlight = false;
    std::optional<uint64_t> inputReadyAtNanos;
    bool pendingReconnectEstablish = false;
    bool preferUdpBeforeInputReady = false;
    std::optional<uint64_t> controlDialStartedNanos;
    std::optional<platform::NetworkEndpoint> directEndpoint;
    bool triedDirectEndpoint = false;
    int64_t reconnectAttempt = 0;
    uint64_t stabilityWindowNanos = 10'000'000'000ull;
    uint64_t reconnectGeneration = 0;
    bool teardownRequested = false;
    bool finalTeardownStarted = false;
    bool wasRegisteredWithManager = false;
    // The manager heard that this pinned session carried a control frame (told once per session).
    bool sessionCompletionNoted = false;
    std::shared_ptr<platform::DispatchTimer> timer;
    bool timerStopped = false;

    // Pairing (the fields establishment touches).
    std::optional<TLSFingerprint> presentedFingerprint;
    std::shared_ptr<UnpinnedPairingAttempt> unpinnedPairingAttempt;
    // An attempt a stranger started here ends when its commit has not come this long after the
    // pairing channel became ready, so a party that stalls frees its slot for others.
    static constexpr uint64_t pairingCommitDeadlineNanos = 10'000'000'000ull;
    std::optional<uint64_t> pairingCommitDueNanos;

    // Capabilities and key role. A dial starts in the restricted role until its TLS check proves the
    // main key.
    uint64_t peerCapabilities = 0;
    bool capabilitiesReconciledThisEstablishment = false;
    PeerKeyRole peerKeyRole = PeerKeyRole::main;

    // The last authenticated traffic from the peer on any path, stamped at the first control-ready of
    // an establishment.
    std::optional<uint64_t> lastInboundNanos;
    // The last live message on the control connection: liveness and the grantee's fail-close run on
    // it, so datagrams flowing past a stalled control connection keep only the motion path alive.
    std::optional<uint64_t> lastControlInboundNanos;

    // Moves the link by one event; false (and the state kept) when the table names no such step, which
    // stops a build with assertions.
    bool advanceLink(LinkEvent event);
    bool sessionControlEstablished() const {
        return link != LinkState::down && link != LinkState::reestablishing;
    }
    bool controlChannelReady() const { return link != LinkState::down; }
    bool reliableChannelReady() const {
        return link == LinkState::reliableUp || link == LinkState::waitingForUdp ||
               link == LinkState::inputReady;
    }
    bool inputReadyUdpWaitPending() const { return link == LinkState::waitingForUdp; }
    bool inputReady() const { return link == LinkState::inputReady; }

    // Under the lock: stores the direct endpoint the manager learned.
    void setDirectEndpoint(std::optional<platform::NetworkEndpoint> endpoint);
    // True when the direct endpoint was tried and equals the given one (false for none).
    bool keepsDirectEndpoint(const std::optional<platform::NetworkEndpoint>& endpoint) const;

    // The first control-ready of an establishment: true when the once-per-establishment steps must run.
    bool markControlEstablished(uint64_t nowNanos);
    // After the establishment steps: true when this is a fresh establishment (not after a loss), which
    // then prefers waiting for UDP before declaring input readiness.
    bool takePendingReconnectEstablish();

    // A login-window key's control connection arrives: true when it must be refused because the
    // main-key session it would displace is established and was heard from within `windowNanos` of
    // `nowNanos`, or after it (a stamp newer than the clock reading is recent traffic, not old).
    bool refusesLoginWindowTakeover(uint64_t nowNanos, uint64_t windowNanos) const;

    // Input readiness. On `wait` the generation to carry into the timer is in *waitGeneration.
    InputReadyDecision decideInputReady(uint64_t nowNanos, uint64_t* waitGeneration);
    UdpWaitDecision decideUdpWaitExpired(uint64_t generation, uint64_t nowNanos);

    // A control connection was installed: decide whether the session re-establishes in place.
    ControlAdoptionOutcome decideControlAdoption(const std::optional<std::string>& awdlHost);
    // Opens a reconnect decision; true when one was already in flight (it stays in flight).
    bool beginReconnectEvaluation();
    // A redial is scheduled: the attempt it makes (the count before it).
    int64_t beginRedial();
    // A redial fired: true when it should dial (same generation, the session not stopped).
    bool decideFireReconnect(uint64_t generation);
    // Cancels and forgets every channel and connection (cancelling only posts the connection's state
    // report to its queue) and resets every link-scoped field; each topic resets its own part through
    // its resetLink... member, called from here.
    LinkResetResult resetLinkState();

    // Pairing, capabilities, power and presence.
    // Stores the received flags (masked for a login-window session); true when the once-per-change
    // sends are due: the flags changed or this is the first message of the establishment.
    bool storePeerCapabilities(uint64_t flags);

    // Starts the exchange on a pairing link: an outbound slot when none is held, a fresh state machine,
    // cleared confirmation flags. None when the session is not pairing any more.
    std::optional<std::vector<PairingEvent>> startPairing(DeviceRole role, const SessionConfig& cfg,
                                                          PairingKeyPair keyPair,
                                                          const TLSFingerprint& presentedFingerprint,
                                                          uint64_t nowNanos);
    ConfirmationVerdict confirmationVerdict();
    PivotLeftovers resetForPinnedPivot();
    PeerMotionHost resolvePeerMotionHost(const std::optional<platform::NetworkEndpoint>& dialled) const;

    // The motion-path and input lines of the link reset: cancels the listener, the send channels and
    // every inbound flow, and forgets keys, probes and per-key state. The epoch is kept.
    void resetLinkMotion();
    // Opens one datagram of the flow: motion keys first, then reliable-fast keys; every refusal is a
    // silent drop.
    MotionDatagramOutcome openMotionDatagram(ByteView datagram,
                                             const std::shared_ptr<platform::UdpFlow>& flow,
                                             uint64_t nowNanos);

    // Reliable input from the peer: the frames the admission gate lets through, in order.
    std::vector<ReliableInputFrame> admitReliableFrame(const ReliableInputFrame& frame, bool viaTCP,
                                                       uint64_t nowNanos);
    // One admitted frame on its way to the sink; `held` when it waited for the controller's claim.
    struct ReliableApply {
        ReliableInputFrame frame;
        uint64_t receivedAtNanos = 0;
        bool held = false;
    };
    // The next frame for the one thread that applies them: once the claim is taken, the frames held
    // for it, then the queue. None, and the role given up, when nothing is left.
    std::optional<ReliableApply> takeNextReliableApply();
    // One received copy of a reliable frame: what the gate admits joins the apply queue, and the next
    // frame to apply comes back when no thread is applying them yet (this caller takes the role).
    std::optional<ReliableApply> queueReliableFrame(const ReliableInputFrame& frame, bool viaTCP, uint64_t nowNanos);
    // Whether a frame of the controller must go behind frames still held for its claim.
    bool waitsBehindHeldClaimFrames() const {
        return controlledBy && (preClaimReplayPending || !preClaimFrames.empty());
    }
    // What an injected event left held: recorded while the peer controls this Mac, else undone at once.
    std::vector<ReleaseAction> noteHeldTransition(const HeldTransition& transition, const std::string& peer,
                                                  uint64_t reliableSeq);
    // Which flows carry the next datagram of this kind.
    DatagramRoute motionDatagramRoute(DatagramKind kind, uint64_t nowNanos);
    // Whether motion may leave by UDP: keys, a primary channel and a proven path.
    bool motionUdpUsable() const { return sealer && motion && motionUdpReady; }
    SealedMotion sealMotion(Bytes bytes, uint64_t nowNanos);
    // The flush of held motion: nothing unless driving, input-ready, keyed and dialled.
    SealedMotion sealCoalescedMotion(uint64_t nowNanos);
    UdpProbes makeUDPProbes(uint64_t nowNanos);
    MotionReadiness evaluateMotionReadiness(uint64_t nowNanos);
    MotionPathTickRules motionPathTickRules(uint64_t nowNanos, bool live);
    MotionFallbackRepair motionFallbackRepair(const std::optional<std::string>& awdlHost);
    ResumeRefreshOutcome resumeRefresh(uint64_t nowNanos, bool peerStillPinned,
                                       const std::optional<std::string>& awdlHost);
    SecondaryPathRules secondaryPathTickRules(uint64_t nowNanos, bool live, bool dualPathMotion);
    // Each distinct context goes to a peer that takes it once: true (and recorded) when this one is
    // due, for the tick and for a change of this Mac's link alike.
    bool takeNetworkContextToSend(const NetworkLinkContext& context);
    // None once the timer is stopped.
    std::optional<TickOutcome> tickOutcome(const TickInputs& inputs);
    // The heartbeat token: this Mac's link readiness, display state and input sharing in its low bytes.
    static uint64_t heartbeatToken(bool linkReady, bool displayAsleep, bool inputSharingPaused);
    // The heartbeat due at once because the reliable-input channel is ready and the link's last
    // heartbeat did not say so; recorded as sent.
    std::optional<uint64_t> takeReadinessHeartbeat(uint64_t nowNanos, bool displayAsleep,
                                                   bool inputSharingPaused);
    // The readiness a peer's heartbeat hands to the manager. A peer that has not yet been ready on this
    // link is still taking its reliable-input connection (its heartbeat may have left before that and
    // arrive after this side's own channel is up), so its "not ready" says nothing this side's own
    // state does not: it goes on as unknown, which never lowers a status.
    LinkReadiness admitPeerReadiness(LinkReadiness reported);
    // The liveness window: 8 s while driving; with bulk traffic 8 s active, 16 s idle; else 5 s, 10 s.
    static uint64_t livenessWindowNanos(bool controlling, bool active, bool bulkActive);

    // The motion path's health as the performance view shows it; idle outside phase session.
    MotionTelemetrySnapshot telemetrySnapshot() const;

    // Arrangement.
    // The machines of the pair that are known, keyed by machine ID.
    MachineMap arrangementMachines(const std::string& selfMachineID) const;
    // The two-Mac placement; none while this Mac's displays are unknown.
    std::optional<LayoutPlacement> pairPlacement(const std::string& selfMachineID) const;
    static bool placementValidates(const LayoutPlacement& placement, const ArrangementContext& context);
    void resolveTopology(const ArrangementContext& context, const std::optional<LayoutPlacement>& previous);
    void repairLegacyArrangement(const ArrangementContext& context);
    void reseatAfterTopologyChange(const ArrangementContext& context,
                                   const std::optional<LayoutPlacement>& previous);
    void restoreStoredArrangement(const ArrangementContext& context, const std::string& pinnedMachineID);
    void persistArrangement(const ArrangementContext& context);
    // This Mac's new display set; true when it differed from the stored one.
    bool replaceLocalMachine(const ArrangementContext& context, const std::vector<Display>& displays);
    std::pair<std::vector<WireArrangementOffset>, std::vector<WireDisplayVirtualOrigin>> adoptVirtualOrigins(
        const ArrangementContext& context, const std::vector<WireDisplayVirtualOrigin>& origins);
    // The peer's display set; true when the placement must be installed.
    bool applyPeerDisplays(const ArrangementContext& context, const std::vector<WireDisplay>& displays,
                           PairControlState control);
    // The key to send now, already recorded as sent; none when nothing is due.
    std::optional<ArrangementSendKey> nextArrangementSend(uint64_t nowNanos);
    SameStampVerdict resolveSameStampConflict(const OffsetMap& incomingOffsets,
                                              const std::string& selfMachineID);
    // Last writer wins for an incoming stamp; raises peerHighestRevision whatever the outcome.
    ArrangementOutcome decideArrangement(uint64_t revision, const std::string& editor,
                                         const OffsetMap& incomingOffsets, const std::string& selfMachineID);
    // A new local version: the next revision with this Mac as its editor.
    void stampLocalArrangement(const std::string& selfMachineID);
    // The link reset's share: the next send always goes out and one conflict re-send is allowed again.
    void resetLinkArrangement();

    // Clipboard and drag: the next bundle sequence of a peer that sends rich clipboard text.
    bool acceptInboundClipboardSequence(uint64_t sequence);
    // The link's gesture table for (localMachine, peerID), rebuilt empty when either differs.
    DragGestureLinkAdmission& gestureAdmission(const std::string& localMachine);
    // The link reset's share: the first bundle of the next link starts a fresh sequence.
    void resetLinkClipboard();

    // Bulk and drive channels.
    // Where a side channel is dialed: the direct endpoint once tried, else the origin's; none on a
    // session that did not dial its control channel (originEndpoint none).
    std::optional<platform::NetworkEndpoint> sideChannelDialEndpoint(
        const std::optional<platform::NetworkEndpoint>& originEndpoint) const;
    // Whether the link still wants the side channel of this capability: a live session with a peer
    // that advertises it.
    bool wantsSideChannel(uint64_t capability) const;
    // Where to redial that side channel after a loss; none when the link does not want it.
    std::optional<platform::NetworkEndpoint> sideChannelRedialTarget(
        uint64_t capability, const std::optional<platform::NetworkEndpoint>& originEndpoint) const;

    // 2^63 when the peer's machine ID sorts before this Mac's, else 0.
    uint64_t bulkSideBit(const std::string& selfMachineID) const;
    // The next batch or transfer ID of this Mac on the link.
    uint64_t allocateBulkID(const std::string& selfMachineID);
    // Whether the ID carries this Mac's side bit and a counter value it has allocated.
    bool isOwnBulkID(uint64_t id, const std::string& selfMachineID) const;
    // A cancel record of the peer: records the IDs of this Mac it names (the batch only for a
    // whole-batch cancel), then prunes.
    void notePeerCancel(uint64_t transferID, uint64_t batchID, const std::string& selfMachineID,
                        uint64_t nowNanos);

    // Replaces the bulk channel; answers the batches that ran on the old one (now detached).
    // `awaitingPeerResume`: this Mac dialed it, so the peer has yet to adopt it.
    std::vector<uint64_t> installBulkChannel(std::shared_ptr<BulkChannel> channel,
                                             std::shared_ptr<platform::Connection> connection,
                                             std::optional<uint64_t> installedNanos, bool awaitingPeerResume,
                                             uint64_t nowNanos, std::shared_ptr<BulkChannel>* oldChannel,
                                             std::shared_ptr<platform::Connection>* oldConnection);
    // The loss of `lost`: stale unless it is the current channel; otherwise detaches it and decides
    // the redial. hasRetainedPullPartials: the receiver keeps pull partial files on disk.
    BulkLoss decideBulkChannelLoss(const BulkChannel* lost, uint64_t nowNanos,
                                   const std::optional<platform::NetworkEndpoint>& originEndpoint,
                                   bool hasRetainedPullPartials);
    bool bulkRedialStillWanted(uint64_t generation) const;
    // A pull the manager asks for: remembered, and whether to send its request now (false when it
    // `mayWait` and the channel waits for the peer's resume, which asks for it then). None: already
    // pending.
    std::optional<bool> notePullRequest(uint64_t offerID, uint32_t fileIndex, bool mayWait);
    // The resume of pending pulls on `channel`, when it is still the current one: the channel no
    // longer waits for the peer, and, when the peer resumes pulls at all (lazy file transfer), the
    // pulls not yet asked on it are answered and marked asked.
    std::vector<PendingClipboardPull> claimPullsToResume(const BulkChannel* channel);

    DriveLoss decideDriveChannelLoss(const DriveChannel* lost, uint64_t nowNanos,
                                     const std::optional<platform::NetworkEndpoint>& originEndpoint);
    bool driveRedialStillWanted(uint64_t generation) const;

    // Link reset: the side channels leave the session; a redial decided on the old link is dropped.
    BulkLinkReset resetLinkBulk(uint64_t nowNanos);
    DriveLinkReset resetLinkDrive();

    // Control ownership: a peer's claim of this Mac.
    ClaimDecision decideControlClaim(bool refused, bool screenLocked, uint64_t nowNanos,
                                     const std::string& selfMachineID) const;
    // The link-scoped part of the control topic: the outgoing motion totals and the button order.
    void resetLinkControl();
    // Installs both key pairs unless keys are installed; resets every piece of per-key state. The
    // offerer's installation also forgets its pending offer.
    bool installResponderKeys(const MotionKeys& keys, const MotionKeys& reliableFast);
    bool installOffererKeys(const MotionKeys& keys, const MotionKeys& reliableFast);
    // The sealed datagram copy of a reliable frame, when the peer takes them and the path is proven.
    std::optional<Bytes> reliableFastCopy(const ReliableInputFrame& frame);
    // The next queued frame, numbered, with its connection and its datagram copy's route.
    std::optional<ReliableTransmit> takeNextTransmit(uint64_t nowNanos);

private:
    void declareInputReady(uint64_t nowNanos);
};

}  // namespace ferrovel
