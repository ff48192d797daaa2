#pragma once
// All mutable state of one peer session. It lives inside the session's lock; the functions here are
// the pure decision steps that run under that lock (no sends, logs or callbacks).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "FerrovelNet/Motion/MotionDebugStats.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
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
    // What a lost side channel asks for: dial this endpoint after the delay, unless a newer loss or
    // an installed channel made the generation stale.
    struct RedialDecision {
        platform::NetworkEndpoint endpoint;
        uint64_t generation = 0;
        double delaySeconds = 0;
        bool operator==(const RedialDecision&) const = default;
    };
    // What losing the bulk channel decided under the lock.
    struct BulkLoss {
        bool stale = false;
        std::vector<uint64_t> detachedBatchIDs;
        std::shared_ptr<platform::Connection> connection;
        std::optional<RedialDecision> redial;
        std::string peerID;
    };
    struct DriveLoss {
        bool stale = false;
        std::shared_ptr<platform::Connection> connection;
        std::optional<RedialDecision> redial;
    };
    // What a link reset took out of the session, to be cancelled and failed after the lock.
    struct BulkLinkReset {
        std::shared_ptr<BulkChannel> channel;
        std::shared_ptr<platform::Connection> connection;
        std::vector<uint64_t> batchIDs;
    };
    struct DriveLinkReset {
        std::shared_ptr<DriveChannel> channel;
        std::shared_ptr<platform::Connection> connection;
    };
    // Why a batch could not be registered.
    enum class BatchRefusal : uint8_t { notReady, peerLacksNativeDrag, duplicatePull, channelReplaced };

    static constexpr uint64_t sideBitValue = uint64_t{1} << 63;
    static constexpr uint64_t lowBitsMask = sideBitValue - 1;
    static constexpr uint64_t sideChannelStableNanos = 9'999'999'999;
    static constexpr int64_t maxRedialAttempt = 4;
    static constexpr uint64_t canceledIDGraceNanos = 10'000'000'000;

    // Bulk channel.
    std::shared_ptr<BulkChannel> bulkChannel;
    std::shared_ptr<platform::Connection> bulkConn;
    int64_t bulkRedialAttempt = 0;
    uint64_t bulkChannelInstalledNanos = 0;
    uint64_t lastBulkActivityNanos = 0;
    uint64_t bulkRedialGeneration = 0;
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

    // When a motion datagram last went out; bulk traffic yields to pointer motion after it. Stamped
    // by the motion send path.
    uint64_t lastMotionSendNanos = 0;

    // Drive channel.
    std::shared_ptr<DriveChannel> driveChannel;
    std::shared_ptr<platform::Connection> driveConn;
    int64_t driveRedialAttempt = 0;
    uint64_t driveChannelInstalledNanos = 0;
    uint64_t driveRedialGeneration = 0;

    // Where a side channel is dialed: the direct endpoint once tried, else the origin's; none on a
    // session that did not dial its control channel (originEndpoint none).
    std::optional<platform::NetworkEndpoint> sideChannelDialEndpoint(
        const std::optional<platform::NetworkEndpoint>& originEndpoint) const;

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
