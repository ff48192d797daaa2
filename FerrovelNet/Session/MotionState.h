#pragma once
// The motion path and input of one link: the outgoing motion stream, the UDP listener, flows, keys and
// probes, the receive gates, the reliable send queue, and what the tick decides about them. The
// session's lock guards it.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Input/GestureGate.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelCore/Wire/InputFrames.h"
#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Motion/DatagramReplayWindow.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/Motion/MotionDebugStats.h"
#include "FerrovelNet/Motion/MotionGates.h"
#include "FerrovelNet/Motion/MotionKeys.h"
#include "FerrovelNet/Motion/ReliableAdmissionGate.h"
#include "FerrovelNet/Motion/ReliableInputDrops.h"
#include "platform/Network/Connection.h"

namespace ferrovel {

class ReliableInputChannel;

struct MotionState {
    // Motion path (the fields input readiness reads).
    bool motionUdpReady = false;
    uint64_t motionSetupGeneration = 0;
    std::optional<uint16_t> localMotionPort;
    MotionDebugStats motionStats;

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
    // Our first probe can reach the peer before the peer holds the keys to open it (its keys follow
    // our answer over TLS); the peer's own probe is the sign that it now does. One such re-probe per
    // probe state, so two peers whose acknowledgements are held up cannot bounce probes for ever.
    bool reprobedOnPeerProbe = false;
    uint64_t lastFallbackMotionNanos = 0;
    std::optional<Bytes> pendingFallbackEvent;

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
    // A peer outrunning the sink is cut off at the bound; what is beyond it is dropped and counted.
    static constexpr size_t maxReliableApplyQueue = 1024;
    std::deque<std::pair<ReliableInputFrame, uint64_t>> reliableApplyQueue;
    // Every authentic reliable frame dropped on its way to the sink, by cause, for the session's
    // life; the causes first met on this link wait here to be logged after the lock.
    ReliableInputDrops reliableDrops;
    std::vector<ReliableDropCause> reliableDropsToLog;
    // Reliable frames of the pinned peer that arrived while it did not control this Mac: its claim
    // travels on the control connection and may come just after the input it enables. They wait a
    // little for that claim and are applied in order after it, else dropped. The window bounds them;
    // the count only guards memory, and what passes it is counted and logged once per link.
    static constexpr size_t maxPreClaimFrames = 256;
    static constexpr uint64_t preClaimHoldNanos = 250'000'000;
    std::deque<std::pair<ReliableInputFrame, uint64_t>> preClaimFrames;
    // Set with the claim's controller and cleared once the held frames are handed on: the claim is
    // taken in several steps, and a frame that another connection delivers meanwhile waits behind
    // the held ones instead of overtaking them.
    bool preClaimReplayPending = false;
    bool reliableApplyRunning = false;
    // Counts `n` dropped reliable frames; the link's first drop of a cause is queued for the log.
    void noteReliableDrop(ReliableDropCause cause, uint64_t n = 1) {
        if (reliableDrops.note(cause, n))
            reliableDropsToLog.push_back(cause);
    }
    DatagramReplayWindow motionReplayWindow;
    DatagramReplayWindow reliableFastReplayWindow;

    // The secondary path's watchdog.
    std::optional<uint64_t> motionSecondaryUnreadyStart;
    uint64_t motionSecondaryLastRedialNanos = 0;
    int64_t motionSecondaryRedialFailStreak = 0;
    bool motionSecondarySuspended = false;

    // Where the peer's motion listener is: the control path's remote host, the control connection's
    // endpoint host, or the dialled host, in that order; with the first two rendered for a log line.
    struct PeerMotionHost {
        std::optional<std::string> host;
        std::string pathDescription;
        std::string endpointDescription;
    };

    // Inbound flow bookkeeping: the first flow is trusted, later ones wait unproven (at most 4; the
    // oldest is cancelled); an authenticated datagram makes an unproven flow the candidate; a motion
    // frame switches to its flow once the trusted one has been silent for 500 ms.
    static constexpr size_t maxUnprovenMotionFlows = 4;
    static constexpr uint64_t motionFlowSilenceNanos = 500'000'000;

    // Which receiver stamped lastInboundNanos.
    enum class InboundLivenessSource : uint8_t {
        none,
        control,
        motionUDP,
        reliableFastUDP,
        reliableTCP,
        bulk
    };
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
        // A probe from a peer that has keys while ours is still unanswered: ours is sent again now.
        bool reprobe = false;
        Bytes event;
        uint32_t motionEpoch = 0;
        int64_t cumulativeDX = 0;
        int64_t cumulativeDY = 0;
        uint64_t ageNanos = 0;
        bool isGesture = false;
        ReliableInputFrame frame;
    };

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
    MotionCoalescer coalescer{motionGapNanos, EventCodec::withCompactMotionDeltas};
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
    // A numbered reliable frame on its way out, with all it leaves by: the connection, and the sealed
    // datagram copy with the flows that carry it (when the peer takes copies and the path is proven).
    struct ReliableTransmit {
        ReliableInputFrame frame;
        std::shared_ptr<ReliableInputChannel> channel;
        std::optional<Bytes> fastCopy;
        DatagramRoute fastCopyRoute;
    };
    // One motion datagram sealed from the coalesced bytes: the datagram, or the bytes for TLS.
    struct SealedMotion {
        std::optional<Bytes> datagram;
        std::optional<Bytes> overTLS;
    };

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

    struct MotionReadiness {
        enum class Transition : uint8_t { none, becameReady, becameReadyWithInputReady, switchedToFallback };
        std::string peerID;
        std::optional<uint64_t> measuredDelayNanos;
        Transition transition = Transition::none;
        bool probe = false;
    };
    // One check: whether to arm the next one.
    enum class UdpRetryStep : uint8_t { reevaluate, reevaluateAndContinue };

    // The tick's rules of the motion path, in the order the tick runs them.
    enum class MotionFallbackAction : uint8_t { rekey, reconnect };
    struct MotionPathTickRules {
        bool udpReprobe = false;
        bool emitKeepalive = false;
        bool refreshAfterStale = false;
        std::optional<MotionFallbackAction> fallbackAction;
        uint64_t fallbackActiveNanos = 0;
    };
    struct MotionFallbackRepair {
        bool rekeyedMotionKeys = false;
        std::optional<ControlMessage> readvertise;
    };
    // After a system resume: skipped (none) unless in session with a live timer and the peer pinned.
    struct ResumeRefreshOutcome {
        bool refreshed = false;
        std::optional<ControlMessage> readvertise;
    };

    // The secondary path's watchdog, beside the fields set when an endpoint is applied.
    std::optional<uint64_t> motionSecondaryDeadStart;
    uint64_t lastSentUDPCountSeen = 0;
    static constexpr int64_t maxSecondaryRedialFailStreak = 64;
    static constexpr uint64_t secondaryWedgedNanos = 10'000'000'000ull;
    static constexpr uint64_t secondaryDeadNanos = 3'000'000'000ull;
    struct SecondaryPathRules {
        bool droppedBySwitch = false;
        std::optional<std::pair<std::string, uint16_t>> redial;  // the peer's awdl0 host and port
        bool redialIsDeadPath = false;
    };

    // The tick: liveness, heartbeats, the network context, the dial time-out, the backoff reset,
    // the statistics line and the motion-path rules, decided at once under the lock.
    enum class HeartbeatCadence : uint8_t { active, idle };
    HeartbeatCadence heartbeatCadence = HeartbeatCadence::idle;
    uint64_t lastHeartbeatSendNanos = 0;
    std::optional<NetworkLinkContext> lastSentNetworkContext;
    uint64_t lastMotionLogNanos = 0;  // the statistics line, and the activity sum it covered
    uint64_t lastMotionActivity = 0;
    uint64_t lastMotionWindowNanos = 0;  // the windows' last clearing, and the activity sum then
    uint64_t lastMotionWindowActivity = 0;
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
        bool pairingCommitOverdue = false;  // with pairingExpired: a stranger's commit never came
        bool livenessDead = false;
        bool controlDialTimedOut = false;
        bool controlDialTimedOutWhilePairing = false;
        std::optional<std::string> granteeFailClosePeer;
        // This Mac drives the peer and has heard nothing from it for a while: control comes home.
        bool driveeSilentHome = false;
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

    // Whether this side offers the session keys: its machine ID sorts strictly before the peer's.
    static bool isDesignatedOfferer(const std::string& selfMachineID, const std::string& peerMachineID);
    // Drops the keys and the probe state when an established session takes a new control channel.
    void dropMotionKeysForReestablishment();
    // The probe state of both paths back to nothing acknowledged.
    void resetProbeState();
    void noteInboundMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow, uint64_t nowNanos);
    void promoteUnprovenFlow(const std::shared_ptr<platform::UdpFlow>& flow);
    void switchMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow, uint64_t nowNanos);
    // Queues a frame, merging motion into queued motion and shedding the oldest motion beyond four.
    void enqueueOutgoing(PendingFrame frame);
    // Takes the next queued frame for the connection and numbers it; none when one is in flight.
    std::optional<ReliableInputFrame> takeNextOutgoing();
    // A 9-byte probe plaintext carrying the path's token (drawn when the path has none).
    std::optional<Bytes> sealProbe(uint64_t& token, uint64_t& sentNanos, uint64_t nowNanos);
    // The retry series: whether to arm a check now, and the generation it carries.
    bool armUDPRetryCheck(uint64_t* generation);
    UdpRetryStep runUDPRetryCheck(uint64_t generation);
    // The wait before the next re-dial of the secondary, growing with the fail streak.
    static uint64_t secondaryRedialIntervalNanos(int64_t failStreak);

    // Matches an acknowledged probe token against both paths; true when either matched.
    bool noteProbeAck(uint64_t token, uint64_t nowNanos);
    // Restarts the outgoing motion stream with a fresh curve (next epoch, zeroed totals, the UDP path
    // to be proven again).
    void resetMotionSend(const PointerAcceleration::Curve& curve);
};

}  // namespace ferrovel
