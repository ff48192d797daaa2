#pragma once
// All mutable state of one peer session. It lives inside the session's lock; the functions here are
// the pure decision steps that run under that lock (no sends, logs or callbacks).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"
#include "FerrovelNet/EdgeCrossing/PanicReleaseTracker.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "FerrovelNet/Motion/MotionDebugStats.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

class ControlChannel;
class ReliableInputChannel;
class UnpinnedPairingAttempt;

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
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick: fields and decisions ----
    // Matches an acknowledged probe token against both paths; true when either matched.
    bool noteProbeAck(uint64_t token, uint64_t nowNanos);
    // ---- end motion path, input and the tick ----

    // ---- arrangement: fields and decisions ----
    // ---- end arrangement ----

    // ---- clipboard and drag: fields and decisions ----
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels: fields and decisions ----
    // ---- end bulk and drive channels ----

private:
    void declareInputReady(uint64_t nowNanos);
};

}  // namespace ferrovel
