#pragma once
// All mutable state of one peer session. It lives inside the session's lock; the functions here are
// the pure decision steps that run under that lock (no sends, logs or callbacks).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "FerrovelNet/Motion/MotionDebugStats.h"
#include "FerrovelNet/Session/SessionConfig.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Pairing/PairingSession.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

class ControlChannel;
class ReliableInputChannel;
class SecurityHandshakeChannel;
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
