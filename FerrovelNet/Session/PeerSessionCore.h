#pragma once
// All mutable state of one peer session. It lives inside the session's lock; the functions here are
// the pure decision steps that run under that lock (no sends, logs or callbacks).
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Arrangement/AuthoredSeam.h"
#include "FerrovelCore/Geometry/EdgeRouter.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Input/GestureGate.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelCore/Wire/InputFrames.h"
#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/DragLink/DragAdmissionState.h"
#include "FerrovelNet/DragLink/DragGestureLinkAdmission.h"
#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"
#include "FerrovelNet/EdgeCrossing/PanicReleaseTracker.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "FerrovelNet/Motion/DatagramReplayWindow.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/Motion/MotionDebugStats.h"
#include "FerrovelNet/Motion/MotionGates.h"
#include "FerrovelNet/Motion/MotionKeys.h"
#include "FerrovelNet/Motion/ReliableAdmissionGate.h"
#include "FerrovelNet/Session/CompactMotion.h"
#include "FerrovelNet/Session/FirstRunSeat.h"
#include "FerrovelNet/Session/SessionConfig.h"
#include "FerrovelNet/Session/SideChannelState.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Pairing/PairingSession.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

class ControlChannel;
class ReliableInputChannel;
struct BulkRecord;
struct DriveMessage;
template <typename Traits>
class RecordStreamChannel;
template <typename Record>
struct BulkChannelTraits;
template <typename Record>
struct DriveChannelTraits;
using BulkChannel = RecordStreamChannel<BulkChannelTraits<BulkRecord>>;
using DriveChannel = RecordStreamChannel<DriveChannelTraits<DriveMessage>>;
class SecurityHandshakeChannel;
class UnpinnedPairingAttempt;
class ArrangementStore;

enum class PeerSessionPhase : uint8_t { idle, pairing, session };

// How a control connection was taken into the session.
struct ControlAdoptionOutcome {
    enum class Kind : uint8_t { reestablished, freshEstablishment };
    Kind kind = Kind::freshEstablishment;
    // Sent once the adoption is complete (reestablished only).
    std::optional<ControlMessage> message;
};

// What evaluateInputReady decided under the lock.
enum class InputReadyDecision : uint8_t { notApplicable, declared, wait, alreadyWaiting };
// What the end of the 75 ms UDP wait decided.
enum class UdpWaitDecision : uint8_t { cleared, declared, evaluateAgain };

struct PeerSessionCore {
    // Life cycle and link.
    PeerSessionPhase phase = PeerSessionPhase::idle;
    std::string peerID;
    std::shared_ptr<ControlChannel> control;
    std::shared_ptr<ReliableInputChannel> reliable;
    std::shared_ptr<platform::Connection> controlConn;
    std::shared_ptr<platform::Connection> reliableConn;
    uint64_t sessionID = 0;
    bool sessionControlEstablished = false;
    bool reconnectInFlight = false;
    std::optional<uint64_t> inputReadyAtNanos;
    bool pendingReconnectEstablish = false;
    bool inputReadyUdpWaitPending = false;
    bool preferUdpBeforeInputReady = false;
    bool inputReady = false;
    bool controlChannelReady = false;
    bool reliableChannelReady = false;
    std::optional<uint64_t> controlDialStartedNanos;
    std::optional<platform::NetworkEndpoint> directEndpoint;
    bool triedDirectEndpoint = false;
    int64_t reconnectAttempt = 0;
    uint64_t stabilityWindowNanos = 10'000'000'000ull;
    uint64_t reconnectGeneration = 0;
    bool teardownRequested = false;
    bool finalTeardownStarted = false;
    bool wasRegisteredWithManager = false;
    std::shared_ptr<platform::DispatchTimer> timer;
    bool timerStopped = false;

    // Pairing (the fields establishment touches).
    std::optional<TLSFingerprint> presentedFingerprint;
    std::shared_ptr<UnpinnedPairingAttempt> unpinnedPairingAttempt;

    // Capabilities and key role. A dial starts in the restricted role until its TLS check proves the
    // main key.
    uint64_t peerCapabilities = 0;
    bool capabilitiesReconciledThisEstablishment = false;
    PeerKeyRole peerKeyRole = PeerKeyRole::main;

    // Motion path (the fields input readiness reads).
    bool motionUdpReady = false;
    uint64_t motionSetupGeneration = 0;
    std::optional<uint16_t> localMotionPort;
    MotionDebugStats motionStats;

    // Liveness, stamped at the first control-ready of an establishment.
    std::optional<uint64_t> lastInboundNanos;

    // Under the lock: stores the direct endpoint the manager learned.
    void setDirectEndpoint(std::optional<platform::NetworkEndpoint> endpoint);
    // True when the direct endpoint was tried and equals the given one (false for none).
    bool keepsDirectEndpoint(const std::optional<platform::NetworkEndpoint>& endpoint) const;

    // The first control-ready of an establishment: true when the once-per-establishment steps must run.
    bool markControlEstablished(uint64_t nowNanos);
    // After the establishment steps: true when this is a fresh establishment (not after a loss), which
    // then prefers waiting for UDP before declaring input readiness.
    bool takePendingReconnectEstablish();

    // Input readiness. On `wait` the generation to carry into the timer is in *waitGeneration.
    InputReadyDecision decideInputReady(uint64_t nowNanos, uint64_t* waitGeneration);
    UdpWaitDecision decideUdpWaitExpired(uint64_t generation, uint64_t nowNanos);

    // A control connection was installed: decide whether the session re-establishes in place.
    ControlAdoptionOutcome decideControlAdoption(const std::optional<std::string>& awdlHost);

    // ---- dispatch, control ownership, loss and teardown: fields and decisions ----
    // Control ownership: whether this Mac drives the peer, and whether the peer drives this Mac
    // (only this session's own peer ID is ever stored in controlledBy).
    ControlOwnership controlOwnership;
    std::optional<std::string> controlledBy;
    // When local input last took this Mac back from the peer.
    uint64_t lastReclaimNanos = 0;
    // End of the controller role kept across a control-channel blip while driving the peer.
    std::optional<uint64_t> controlHoldDeadlineNanos;
    // What the controlling peer holds down on this Mac, and the button order of its input.
    PanicReleaseTracker tracker;
    DragOrderGuard dragGuard;

    // The outgoing motion stream; a claim starts a fresh one.
    uint32_t motionEpoch = 0;
    int64_t cumulativeDX = 0;
    int64_t cumulativeDY = 0;
    int64_t sentIntX = 0;
    int64_t sentIntY = 0;
    uint64_t motionSendSeq = 0;
    PointerAcceleration::SampleAccelerator motionAccel{PointerAcceleration::Curve::systemDefault()};
    bool udpProbeAcked = false;
    bool udpSecondaryProbeAcked = false;
    uint64_t udpProbeToken = 0;
    uint64_t udpSecondaryProbeToken = 0;
    uint64_t primaryAckNanos = 0;
    uint64_t secondaryAckNanos = 0;
    uint64_t lastUdpKeepaliveNanos = 0;
    uint64_t lastFallbackMotionNanos = 0;
    std::optional<Bytes> pendingFallbackEvent;

    enum class RejectReason : uint8_t { suspended, screenLocked, debounce, tieBreakWon };
    static constexpr uint64_t claimDebounceNanos = 150'000'000;
    static constexpr uint64_t controllerHoldNanos = 1'500'000'000;
    // The raw value: the case name.
    static const char* rejectReasonName(RejectReason reason);

    // A peer's claim of this Mac: a rejection, or acceptance (yielding this Mac's own driving of the
    // peer when both claimed at once and the peer's machine ID sorts first).
    struct ClaimDecision {
        std::optional<RejectReason> rejection;
        bool yieldsDriving = false;
    };
    ClaimDecision decideControlClaim(bool refused, bool screenLocked, uint64_t nowNanos,
                                     const std::string& selfMachineID) const;
    // Clears controlledBy and the button order when controlledBy names the machine; true when it did.
    bool clearControllerIf(const std::string& machineID);
    // Restarts the outgoing motion stream with a fresh curve (next epoch, zeroed totals, the UDP path
    // to be proven again).
    void resetMotionSend(const PointerAcceleration::Curve& curve);

    // Whether a control-channel loss keeps the controller role for a while.
    enum class HoldDecision : uint8_t { started, alreadyPending, none };
    HoldDecision decideControllerHold(bool pinned, bool ownSleepAnnounced, uint64_t nowNanos);
    // Opens a reconnect decision; true when one was already in flight (it stays in flight).
    bool beginReconnectEvaluation();
    // A redial is scheduled: the attempt it makes (the count before it).
    int64_t beginRedial();
    // A redial fired: true when it should dial (same generation, the session not stopped).
    bool decideFireReconnect(uint64_t generation);

    // What a link reset hands to its caller to finish outside the lock.
    struct LinkResetResult {
        std::string peerID;
        std::shared_ptr<UnpinnedPairingAttempt> unpinnedPairingAttempt;
    };
    // Cancels and forgets every channel and connection (cancelling only posts the connection's state
    // report to its queue) and resets every link-scoped field; each topic resets its own part through
    // its resetLink... member, called from here.
    LinkResetResult resetLinkState();
    // The link-scoped part of the control topic: the outgoing motion totals and the button order.
    void resetLinkControl();
    // ---- end dispatch, control ownership, loss and teardown ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence: fields and decisions ----
    // The unpinned link that carries the commit-reveal exchange, and the exchange itself.
    std::shared_ptr<SecurityHandshakeChannel> pairingChannel;
    std::shared_ptr<PairingSession> pairing;
    // This Mac's user pressed Pair and the peer's pin was written; the peer's confirm was accepted.
    bool localSasConfirmed = false;
    bool peerSasConfirmed = false;
    bool localPinPersistenceInFlight = false;
    // The pin written during this pairing, kept so that it can be taken back off.
    std::optional<std::string> locallyPinnedMachineID;
    bool peerRefusedDuringPinPersistence = false;
    // The pivot to a pin-verified session is decided at most once.
    bool pinVerifiedReconnectStarted = false;
    // The pin roster last sent to this peer.
    std::optional<std::set<std::string>> lastMeshRosterSent;

    // Stores the received flags (masked for a login-window session); true when the once-per-change
    // sends are due: the flags changed or this is the first message of the establishment.
    bool storePeerCapabilities(uint64_t flags);

    // Starts the exchange on a pairing link: an outbound slot when none is held, a fresh state machine,
    // cleared confirmation flags. None when the session is not pairing any more.
    std::optional<std::vector<PairingEvent>> startPairing(DeviceRole role, const SessionConfig& cfg,
                                                          PairingKeyPair keyPair,
                                                          const TLSFingerprint& presentedFingerprint,
                                                          uint64_t nowNanos);
    // Whether both sides confirmed: the pivot takes the slot out and happens once; otherwise why not.
    struct ConfirmationVerdict {
        bool pivot = false;
        std::shared_ptr<UnpinnedPairingAttempt> attempt;
        std::optional<std::string> reason;
    };
    ConfirmationVerdict confirmationVerdict();
    // The pairing link is done: back to a fresh pin-verified establishment. Hands out what must be
    // cancelled after the lock.
    struct PivotLeftovers {
        std::shared_ptr<SecurityHandshakeChannel> pairingChannel;
        std::shared_ptr<platform::Connection> controlConn;
    };
    PivotLeftovers resetForPinnedPivot();

    // Whether a pointer-lock notice of an advertising peer reaches the sink: "locked" only from the Mac
    // that controls this one, "unlocked" from any.
    static bool pointerLockNoticeApplies(bool locked, const std::optional<std::string>& controlledBy,
                                         const std::string& peer);
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick: fields and decisions ----
    // The UDP listener for this link's inbound motion (bound at most once per link) and its port
    // (localMotionPort above); the port the peer advertised last.
    std::shared_ptr<platform::UdpListener> motionListener;
    std::optional<uint16_t> peerMotionPort;
    // The send channels toward the peer's listener: primary, and the peer-to-peer secondary.
    std::shared_ptr<MotionDatagramChannel> motion;
    std::shared_ptr<MotionDatagramChannel> motionSecondary;
    // The peer's advertised awdl0 address, validated and lower-cased, without scope.
    std::optional<std::string> motionSecondaryAwdlHost;
    // Inbound flows: the one trusted for motion, a newer one that authenticated, newer unproven ones.
    std::shared_ptr<platform::UdpFlow> motionRecvConn;
    uint64_t motionRecvLastSeenNanos = 0;
    std::shared_ptr<platform::UdpFlow> motionCandidateConn;
    std::vector<std::shared_ptr<platform::UdpFlow>> motionUnprovenFlows;
    bool motionFlowAuthenticated = false;
    // The offer this side sent and waits to complete.
    std::optional<platform::X25519PrivateKey> offerPrivateKey;
    uint64_t lastSessionKeyOfferNanos = 0;
    // Keys of this link; a present sealer means keys are installed.
    std::optional<MotionSealer> sealer;
    std::optional<MotionOpener> opener;
    std::optional<MotionSealer> reliableFastSealer;
    std::optional<MotionOpener> reliableFastOpener;

    // Receive state: ordering of motion and gestures, replay windows per key, button order.
    MotionSequenceGate receiveGate;
    MotionSequenceGate gestureReceiveGate;
    ReliableAdmissionGate reliableAdmissionGate;
    // Admitted reliable frames not yet handed to the sink, oldest first, with their arrival times.
    // TLS frames and their datagram copies arrive on different queues; whichever finds no hand-off
    // running becomes it and applies the queue in order, so a later frame never overtakes an earlier
    // one between admission and the sink.
    std::vector<std::pair<ReliableInputFrame, uint64_t>> reliableApplyQueue;
    bool reliableApplyRunning = false;
    DatagramReplayWindow motionReplayWindow;
    DatagramReplayWindow reliableFastReplayWindow;

    // The secondary path's watchdog.
    std::optional<uint64_t> motionSecondaryUnreadyStart;
    uint64_t motionSecondaryLastRedialNanos = 0;
    int64_t motionSecondaryRedialFailStreak = 0;
    bool motionSecondarySuspended = false;

    // Whether this side offers the session keys: its machine ID sorts strictly before the peer's.
    static bool isDesignatedOfferer(const std::string& selfMachineID, const std::string& peerMachineID);
    // Installs both key pairs unless keys are installed; resets every piece of per-key state. The
    // offerer's installation also forgets its pending offer.
    bool installResponderKeys(const MotionKeys& keys, const MotionKeys& reliableFast);
    bool installOffererKeys(const MotionKeys& keys, const MotionKeys& reliableFast);
    // Drops the keys and the probe state when an established session takes a new control channel.
    void dropMotionKeysForReestablishment();
    // The probe state of both paths back to nothing acknowledged.
    void resetProbeState();

    // Where the peer's motion listener is: the control path's remote host, the control connection's
    // endpoint host, or the dialled host, in that order; with the first two rendered for a log line.
    struct PeerMotionHost {
        std::optional<std::string> host;
        std::string pathDescription;
        std::string endpointDescription;
    };
    PeerMotionHost resolvePeerMotionHost(const std::optional<platform::NetworkEndpoint>& dialled) const;

    // Inbound flow bookkeeping: the first flow is trusted, later ones wait unproven (at most 4; the
    // oldest is cancelled); an authenticated datagram makes an unproven flow the candidate; a motion
    // frame switches to its flow once the trusted one has been silent for 500 ms.
    static constexpr size_t maxUnprovenMotionFlows = 4;
    static constexpr uint64_t motionFlowSilenceNanos = 500'000'000;
    void noteInboundMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow, uint64_t nowNanos);
    void promoteUnprovenFlow(const std::shared_ptr<platform::UdpFlow>& flow);
    void switchMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow, uint64_t nowNanos);

    // The motion-path and input lines of the link reset: cancels the listener, the send channels and
    // every inbound flow, and forgets keys, probes and per-key state. The epoch is kept.
    void resetLinkMotion();

    // Which receiver stamped lastInboundNanos.
    enum class InboundLivenessSource : uint8_t { none, control, motionUDP, reliableFastUDP, reliableTCP, bulk };
    InboundLivenessSource lastInboundSource = InboundLivenessSource::none;

    // Receive side of input: admission of gestures, age of samples, time of the last injected motion.
    GestureGate gestureGate;
    MotionLatencyFilter motionLatency;
    uint64_t lastMotionInjectNanos = 0;

    // What one received datagram turned out to be, to act on once the lock is released.
    struct MotionDatagramOutcome {
        enum class Kind : uint8_t { drop, probe, inject, reliableFast };
        Kind kind = Kind::drop;
        uint64_t token = 0;
        Bytes event;
        uint32_t motionEpoch = 0;
        int64_t cumulativeDX = 0;
        int64_t cumulativeDY = 0;
        uint64_t ageNanos = 0;
        bool isGesture = false;
        ReliableInputFrame frame;
    };
    // Opens one datagram of the flow: motion keys first, then reliable-fast keys; every refusal is a
    // silent drop.
    MotionDatagramOutcome openMotionDatagram(ByteView datagram, const std::shared_ptr<platform::UdpFlow>& flow,
                                             uint64_t nowNanos);

    // Reliable input from the peer: the frames the admission gate lets through, in order.
    std::vector<ReliableInputFrame> admitReliableFrame(const ReliableInputFrame& frame, bool viaTCP,
                                                       uint64_t nowNanos);
    // What an injected event left held: recorded while the peer controls this Mac, else undone at once.
    std::vector<ReleaseAction> noteHeldTransition(const HeldTransition& transition, const std::string& peer,
                                                  uint64_t reliableSeq);

    // Sending input. A reliable frame gets its number as it leaves the queue, so merging or shedding
    // queued motion never leaves a gap in the numbers the peer sees.
    struct PendingFrame {
        ReliableInputFrame frame;
        bool coalesceable = false;
        bool operator==(const PendingFrame&) const = default;
        // This (newer) frame carrying the deltas of both when both are compact motion.
        PendingFrame mergingMotion(const PendingFrame& older) const;
    };
    static constexpr size_t outgoingMotionLimit = 4;
    static constexpr uint64_t motionGapNanos = 10'000'000;
    static constexpr uint64_t congestedMotionGapNanos = 16'000'000;
    static constexpr uint64_t fallbackGapNanos = 8'000'000;
    static constexpr size_t maxMotionDatagramSize = 1199;
    uint64_t reliableSendSeq = 0;
    std::vector<PendingFrame> outgoing;
    bool reliableSendInFlight = false;
    MotionCoalescer coalescer{motionGapNanos, rebuildCompactMotion};
    bool motionFlushScheduled = false;
    bool motionCongestionThrottle = false;
    uint64_t lastMotionSendNanos = 0;
    bool fallbackFlushScheduled = false;
    uint32_t gestureIDCounter = 0;
    uint32_t gestureSendOrdinal = 0;

    enum class DatagramKind : uint8_t { motion, reliableFast };
    struct DatagramRoute {
        std::shared_ptr<MotionDatagramChannel> primary;    // null: not on the primary
        std::shared_ptr<MotionDatagramChannel> secondary;  // null: not on the secondary
    };
    // Queues a frame, merging motion into queued motion and shedding the oldest motion beyond four.
    void enqueueOutgoing(PendingFrame frame);
    // Takes the next queued frame for the connection and numbers it; none when one is in flight.
    std::optional<ReliableInputFrame> takeNextOutgoing();
    // The sealed datagram copy of a reliable frame, when the peer takes them and the path is proven.
    std::optional<Bytes> reliableFastCopy(const ReliableInputFrame& frame);
    // Which flows carry the next datagram of this kind.
    DatagramRoute motionDatagramRoute(DatagramKind kind, uint64_t nowNanos);
    // Whether motion may leave by UDP: keys, a primary channel and a proven path.
    bool motionUdpUsable() const { return sealer && motion && motionUdpReady; }
    // One motion datagram sealed from the coalesced bytes: the datagram, or the bytes for TLS.
    struct SealedMotion {
        std::optional<Bytes> datagram;
        std::optional<Bytes> overTLS;
    };
    SealedMotion sealMotion(Bytes bytes, uint64_t nowNanos);
    // The flush of held motion: nothing unless driving, input-ready, keyed and dialled.
    SealedMotion sealCoalescedMotion(uint64_t nowNanos);

    // Proof of the UDP path: probes, their acknowledgements, the retry series.
    uint64_t udpProbeSentNanos = 0;
    uint64_t udpSecondaryProbeSentNanos = 0;
    bool udpEverProven = false;
    int64_t udpRetryChecksRemaining = 0;
    bool udpRetryScheduled = false;
    uint64_t lastUdpReprobeNanos = 0;
    bool motionSecondaryEverProven = false;
    // The fallback watchdog's accounting, advanced by the tick.
    uint64_t motionFallbackActiveNanos = 0;
    int64_t motionFallbackEscalations = 0;
    uint64_t lastFallbackTickNanos = 0;
    uint64_t lastFallbackCountSeen = 0;

    static constexpr uint64_t keepaliveNanos = 700'000'000;
    static constexpr uint64_t reprobeNanos = 1'000'000'000;
    static constexpr uint64_t ackLifetimeNanos = 2'500'000'000ull;
    static constexpr uint64_t fallbackTickCapNanos = 500'000'000;
    static constexpr uint64_t rekeyAfterNanos = 5'999'999'999ull;
    static constexpr uint64_t reconnectAfterNanos = 15'999'999'999ull;
    static constexpr int64_t udpRetryChecksPerSeries = 10;

    // The probes due now, sealed under the next motion sequence numbers.
    struct UdpProbes {
        std::shared_ptr<MotionDatagramChannel> primary;
        std::optional<Bytes> primaryDatagram;
        std::shared_ptr<MotionDatagramChannel> secondary;
        std::optional<Bytes> secondaryDatagram;
    };
    UdpProbes makeUDPProbes(uint64_t nowNanos);
    // A 9-byte probe plaintext carrying the path's token (drawn when the path has none).
    std::optional<Bytes> sealProbe(uint64_t& token, uint64_t& sentNanos, uint64_t nowNanos);

    struct MotionReadiness {
        enum class Transition : uint8_t { none, becameReady, becameReadyWithInputReady, switchedToFallback };
        std::string peerID;
        std::optional<uint64_t> measuredDelayNanos;
        Transition transition = Transition::none;
        bool probe = false;
    };
    MotionReadiness evaluateMotionReadiness(uint64_t nowNanos);
    // The retry series: whether to arm a check now, and the generation it carries.
    bool armUDPRetryCheck(uint64_t* generation);
    // One check: whether to arm the next one.
    enum class UdpRetryStep : uint8_t { reevaluate, reevaluateAndContinue };
    UdpRetryStep runUDPRetryCheck(uint64_t generation);

    // The tick's rules of the motion path, in the order the tick runs them.
    enum class MotionFallbackAction : uint8_t { rekey, reconnect };
    struct MotionPathTickRules {
        bool udpReprobe = false;
        bool emitKeepalive = false;
        bool refreshAfterStale = false;
        std::optional<MotionFallbackAction> fallbackAction;
        uint64_t fallbackActiveNanos = 0;
    };
    MotionPathTickRules motionPathTickRules(uint64_t nowNanos, bool live);
    struct MotionFallbackRepair {
        bool rekeyedMotionKeys = false;
        std::optional<ControlMessage> readvertise;
    };
    MotionFallbackRepair motionFallbackRepair(const std::optional<std::string>& awdlHost);
    // After a system resume: skipped (none) unless in session with a live timer and the peer pinned.
    struct ResumeRefreshOutcome {
        bool refreshed = false;
        std::optional<ControlMessage> readvertise;
    };
    ResumeRefreshOutcome resumeRefresh(uint64_t nowNanos, bool peerStillPinned,
                                       const std::optional<std::string>& awdlHost);

    // The secondary path's watchdog, beside the fields set when an endpoint is applied.
    std::optional<uint64_t> motionSecondaryDeadStart;
    uint64_t lastSentUDPCountSeen = 0;
    static constexpr int64_t maxSecondaryRedialFailStreak = 64;
    static constexpr uint64_t secondaryWedgedNanos = 10'000'000'000ull;
    static constexpr uint64_t secondaryDeadNanos = 3'000'000'000ull;
    // The wait before the next re-dial of the secondary, growing with the fail streak.
    static uint64_t secondaryRedialIntervalNanos(int64_t failStreak);
    struct SecondaryPathRules {
        bool droppedBySwitch = false;
        std::optional<std::pair<std::string, uint16_t>> redial;  // the peer's awdl0 host and port
        bool redialIsDeadPath = false;
    };
    SecondaryPathRules secondaryPathTickRules(uint64_t nowNanos, bool live, bool dualPathMotion);

    // The tick: liveness, heartbeats, the network context, the dial time-out, the backoff reset,
    // the statistics line and the motion-path rules, decided at once under the lock.
    enum class HeartbeatCadence : uint8_t { active, idle };
    HeartbeatCadence heartbeatCadence = HeartbeatCadence::idle;
    uint64_t lastHeartbeatSendNanos = 0;
    std::optional<NetworkLinkContext> lastSentNetworkContext;
    // Each distinct context goes to a peer that takes it once: true (and recorded) when this one is
    // due, for the tick and for a change of this Mac's link alike.
    bool takeNetworkContextToSend(const NetworkLinkContext& context);
    uint64_t lastMotionLogNanos = 0;
    uint64_t lastMotionActivity = 0;
    static constexpr uint64_t controlDialTimeoutNanos = 8'000'000'000ull;
    static constexpr uint64_t bulkActiveNanos = 1'000'000'000ull;

    // What the tick learns outside the lock before deciding.
    struct TickInputs {
        uint64_t nowNanos = 0;
        bool displayAsleep = false;
        bool inputSharingPaused = false;
        NetworkLinkContext networkContext;
        bool dualPathMotion = false;
        uint64_t lastBulkActivityNanos = 0;
    };
    struct TickOutcome {
        std::optional<uint64_t> heartbeatToken;
        bool pairingExpired = false;
        bool livenessDead = false;
        bool controlDialTimedOut = false;
        bool controlDialTimedOutWhilePairing = false;
        std::optional<std::string> granteeFailClosePeer;
        bool backoffStabilized = false;
        std::optional<MotionDebugStats> motionStatsLog;
        std::optional<std::pair<std::string, uint16_t>> motionSecondaryRedial;
        bool motionSecondaryRedialIsDeadPath = false;
        bool motionSecondaryDroppedBySwitch = false;
        bool udpReprobe = false;
        bool emitKeepalive = false;
        bool refreshAfterStale = false;
        std::optional<MotionFallbackAction> fallbackAction;
        uint64_t fallbackActiveNanos = 0;
        std::optional<NetworkLinkContext> networkContext;
        bool controlHoldResume = false;
        bool controlHoldExpired = false;
    };
    // None once the timer is stopped.
    std::optional<TickOutcome> tickOutcome(const TickInputs& inputs);
    // The liveness window: 8 s while driving; with bulk traffic 8 s active, 16 s idle; else 5 s, 10 s.
    static uint64_t livenessWindowNanos(bool controlling, bool active, bool bulkActive);

    // The motion path's health as the performance view shows it; idle outside phase session.
    MotionTelemetrySnapshot telemetrySnapshot() const;

    // Matches an acknowledged probe token against both paths; true when either matched.
    bool noteProbeAck(uint64_t token, uint64_t nowNanos);
    // ---- end motion path, input and the tick ----

    // ---- arrangement: fields and decisions ----
    // What one arrangement send carries; an identical key is not sent twice within a second.
    struct ArrangementSendKey {
        std::vector<WireDisplay> displays;
        std::optional<std::vector<WireArrangementOffset>> offsets;
        std::optional<std::vector<WireDisplayVirtualOrigin>> origins;
        uint64_t revision = 0;
        std::string editor;
        bool operator==(const ArrangementSendKey&) const = default;
    };
    struct ArrangementSend {
        ArrangementSendKey key;
        uint64_t atNanos = 0;
    };
    using FirstRunSeat = ferrovel::FirstRunSeat;
    // What the arrangement steps need of the session around the Core: this Mac, the store, how many
    // peers are pinned and the manager's first-run seating (empty without a manager).
    struct ArrangementContext {
        std::string selfMachineID;
        ArrangementStore* store = nullptr;
        size_t pinnedPeerCount = 0;
        std::function<FirstRunSeat(const std::string& peer, const std::vector<Display>& displays)>
            firstRunOffset;
        uint64_t wallClockMs = 0;
    };
    // Who drives whom, as the placement steps need it.
    struct PairControlState {
        bool drivingPeer = false;               // this Mac drives the peer
        std::optional<std::string> controller;  // the Mac driving this one, when there is one
    };
    enum class SameStampVerdict : uint8_t { agree, adopt, resync, keep };
    enum class ArrangementOutcome : uint8_t { apply, reject, rejectAndResend, conflictResync };

    static constexpr int maxPlacementDisplays = 64;
    static constexpr double maxPlacementDimension = 100000;
    static constexpr uint64_t arrangementRepeatNanos = 1'000'000'000;

    std::optional<Machine> localMachine;
    std::optional<Machine> peerMachine;
    OffsetMap arrangementOffsets;
    VirtualOriginMap virtualOrigins;
    std::optional<std::string> currentTopologyID;
    std::optional<AuthoredSeam> authoredSeam;
    std::optional<EdgeRouter> router;
    bool meshProjectionAwaitingCompletePeerReport = false;
    uint64_t arrangementRevision = 0;
    std::string arrangementEditor;
    uint64_t peerHighestRevision = 0;
    std::optional<ArrangementSend> lastArrangementSend;
    bool arrangementConflictResyncSent = false;
    bool placementPublishedSinceEstablish = false;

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
    // ---- end arrangement ----

    // ---- clipboard and drag: fields and decisions ----
    uint64_t latestInboundClipboardSequence = 0;
    DragGestureLinkAdmission dragGestures;
    DragAdmissionState dragAdmission;

    // Bundle sequences move forward only, by at most 2^32, and only from a peer with rich clipboard text.
    static constexpr uint64_t maxClipboardSequenceStep = 4'294'967'296ull;
    bool acceptInboundClipboardSequence(uint64_t sequence);
    // The link's gesture table for (localMachine, peerID), rebuilt empty when either differs.
    DragGestureLinkAdmission& gestureAdmission(const std::string& localMachine);
    // The link reset's share: the first bundle of the next link starts a fresh sequence.
    void resetLinkClipboard();
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels: fields and decisions ----
    // A clipboard file this Mac asked the peer for and has not received yet.
    struct PendingClipboardPull {
        uint64_t offerID = 0;
        uint32_t fileIndex = 0;
        bool operator==(const PendingClipboardPull&) const = default;
    };
    // The clipboard file pull of the peer that one outbound batch serves.
    struct OutboundClipboardPullKey {
        uint64_t offerID = 0;
        uint32_t fileIndex = 0;
        bool operator==(const OutboundClipboardPullKey&) const = default;
        auto operator<=>(const OutboundClipboardPullKey&) const = default;
    };
    using RedialDecision = SideChannelRedial;
    // What losing the bulk channel decided under the lock: the side channel's share, and the batches
    // that ran on it.
    struct BulkLoss : SideChannelLoss {
        std::vector<uint64_t> detachedBatchIDs;
    };
    using DriveLoss = SideChannelLoss;
    // What a link reset took out of the session, to be cancelled and failed after the lock.
    struct BulkLinkReset : SideChannelState<BulkChannel>::Taken {
        std::vector<uint64_t> batchIDs;
    };
    using DriveLinkReset = SideChannelState<DriveChannel>::Taken;
    // Why a batch could not be registered.
    enum class BatchRefusal : uint8_t { notReady, peerLacksNativeDrag, duplicatePull, channelReplaced };

    static constexpr uint64_t sideBitValue = uint64_t{1} << 63;
    static constexpr uint64_t lowBitsMask = sideBitValue - 1;
    static constexpr uint64_t canceledIDGraceNanos = 10'000'000'000;

    // Bulk channel.
    SideChannelState<BulkChannel> bulk;
    uint64_t lastBulkActivityNanos = 0;
    std::vector<PendingClipboardPull> pendingClipboardPulls;

    // Outbound batches. Batch and transfer IDs share the counter.
    uint64_t bulkIDCounter = 0;
    std::set<uint64_t> canceledBulkIDs;
    std::set<uint64_t> inFlightBulkBatchIDs;
    std::map<uint64_t, std::shared_ptr<BulkChannel>> outboundBulkChannelsByBatchID;
    std::map<uint64_t, uint64_t> outboundBulkLastProgressNanosByBatchID;
    std::map<OutboundClipboardPullKey, uint64_t> outboundClipboardPullBatchIDs;
    std::map<uint64_t, uint64_t> canceledBulkIDsFirstSeenNanos;
    std::optional<uint64_t> lastClipboardBatchID;


    // Drive channel.
    SideChannelState<DriveChannel> drive;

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
    std::vector<uint64_t> installBulkChannel(std::shared_ptr<BulkChannel> channel,
                                             std::shared_ptr<platform::Connection> connection,
                                             std::optional<uint64_t> installedNanos, uint64_t nowNanos,
                                             std::shared_ptr<BulkChannel>* oldChannel,
                                             std::shared_ptr<platform::Connection>* oldConnection);
    // The loss of `lost`: stale unless it is the current channel; otherwise detaches it and decides
    // the redial. hasRetainedPullPartials: the receiver keeps pull partial files on disk.
    BulkLoss decideBulkChannelLoss(const BulkChannel* lost, uint64_t nowNanos,
                                   const std::optional<platform::NetworkEndpoint>& originEndpoint,
                                   bool hasRetainedPullPartials);
    bool bulkRedialStillWanted(uint64_t generation) const;

    DriveLoss decideDriveChannelLoss(const DriveChannel* lost, uint64_t nowNanos,
                                     const std::optional<platform::NetworkEndpoint>& originEndpoint);
    bool driveRedialStillWanted(uint64_t generation) const;

    // Batch bookkeeping.
    std::optional<BatchRefusal> registerOutboundBatch(uint64_t batchID, const BulkChannel* expectedChannel,
                                                      const std::optional<OutboundClipboardPullKey>& pull,
                                                      uint64_t nowNanos);
    // The batch ended on its own: sent, or canceled when its ID was canceled; none when it was no
    // longer registered (detached or reset meanwhile).
    enum class BatchEnd : uint8_t { sent, canceled };
    std::optional<BatchEnd> finishOutboundBatch(uint64_t batchID, uint64_t nowNanos);
    // Detaches every batch that runs on this very channel; they count as canceled from now on.
    std::vector<uint64_t> batchIDs(const BulkChannel* channel, uint64_t nowNanos);
    std::vector<uint64_t> takeAllOutboundBatches(uint64_t nowNanos);
    void pruneCanceledBulkIDs(uint64_t nowNanos);
    // Whether a batch's sender must stop for this transfer.
    bool isBulkSendCanceled(uint64_t transferID, uint64_t batchID) const;
    void noteBatchProgress(uint64_t batchID, uint64_t nowNanos);
    // Marks an ID canceled by this Mac and prunes.
    void cancelBulkID(uint64_t id, uint64_t nowNanos);
    // The first batch (in ID order) without progress for the stall time, and its channel.
    std::shared_ptr<BulkChannel> stalledBulkChannel(uint64_t nowNanos, uint64_t stallNanos) const;

    // Link reset: the side channels leave the session; the redial generations stay.
    BulkLinkReset resetLinkBulk(uint64_t nowNanos);
    DriveLinkReset resetLinkDrive();
    // ---- end bulk and drive channels ----

private:
    void declareInputReady(uint64_t nowNanos);
};

}  // namespace ferrovel
