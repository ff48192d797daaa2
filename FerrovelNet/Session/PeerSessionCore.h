#pragma once
// All mutable state of one peer session. It lives inside the session's lock; the functions here are
// the pure decision steps that run under that lock (no sends, logs or callbacks).
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Arrangement/AuthoredSeam.h"
#include "FerrovelCore/Geometry/EdgeRouter.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/DragLink/DragAdmissionState.h"
#include "FerrovelNet/DragLink/DragGestureLinkAdmission.h"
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
    // ---- end dispatch, control ownership, loss and teardown ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence: fields and decisions ----
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick: fields and decisions ----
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
    // The first seat the manager found for a new peer, or a request to tile.
    struct FirstRunSeat {
        Point seat;
        bool tile = false;
    };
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
    // ---- end bulk and drive channels ----

private:
    void declareInputReady(uint64_t nowNanos);
};

}  // namespace ferrovel
