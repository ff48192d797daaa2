#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// How large a dragged representation may be.
enum class DragBulkTransferClass : uint8_t { boundedValue, promisedFile };

// The largest stream of the class: 8 MiB for a bounded value, 64 GiB for a promised file.
constexpr uint64_t maximumBytes(DragBulkTransferClass transferClass) {
    return transferClass == DragBulkTransferClass::boundedValue ? uint64_t{1} << 23 : uint64_t{1} << 36;
}

// Why a drag representation stream failed: the case and its payload (the expected and actual
// sequence numbers or byte counts, or the oversized total); equal when both match.
struct DragBulkReceiveFailure {
    enum class Kind : uint8_t {
        sequenceMismatch,
        lengthMismatch,
        oversized,
        unknownTransfer,
        notRegistered,
        duplicateStart,
        digestMismatch,
        tooManyTransfers,
        cancelled,
        timedOut,
        pendingOverflow,
    };
    Kind kind = Kind::cancelled;
    uint64_t expected = 0;  // sequenceMismatch, lengthMismatch
    uint64_t actual = 0;    // sequenceMismatch, lengthMismatch; the total for oversized
    bool operator==(const DragBulkReceiveFailure&) const = default;

    static DragBulkReceiveFailure sequenceMismatch(uint32_t expected, uint32_t actual) {
        return {Kind::sequenceMismatch, expected, actual};
    }
    static DragBulkReceiveFailure lengthMismatch(uint64_t expected, uint64_t actual) {
        return {Kind::lengthMismatch, expected, actual};
    }
    static DragBulkReceiveFailure oversized(uint64_t bytes) { return {Kind::oversized, 0, bytes}; }
    static DragBulkReceiveFailure of(Kind kind) { return {kind, 0, 0}; }
};

// Where the drag code takes one representation's bytes. A sink sees either fail alone, or begin,
// any number of receive calls (in order, never empty), then one of finish or fail; calls never
// overlap, may come on different threads, and may call back into the registry.
class DragBulkSink {
public:
    virtual ~DragBulkSink() = default;
    virtual void begin(uint64_t transferID, uint64_t totalBytes) = 0;
    virtual void receive(const Bytes& bytes) = 0;
    // Every byte arrived and the SHA-256 matches both the registration and the end record.
    virtual void finish(const Bytes& sha256) = 0;
    virtual void fail(const DragBulkReceiveFailure& failure) = 0;
};

// The receive side of native-drag representation streams from every peer. Drag code registers a
// sink per (peer, transfer ID) with the expected size and digest; the registry checks each record of
// that stream, hands the bytes to the sink in order and ends each registration with one terminal
// call. Records of streams not yet registered are kept, within bounds, and replayed into the
// registration when it comes; a sweep fails stalled transfers and expires stale early records.
// A peer whose early bytes reach their bound has its reading paused (when its reader can pause):
// what it sends next waits in the connection, not here, until a registration or a removal may have
// made room. Only a pause that outlasts the early hold overflows the arrivals that caused it, so a
// busy main queue that registers late still gets every byte, and bytes nobody asked for stay bounded.
//
// Every operation works in two steps: the tables change under one lock, which yields what to do to
// a sink; that is done after the lock is released.
class DragBulkReceiveRegistry : public std::enable_shared_from_this<DragBulkReceiveRegistry> {
public:
    static constexpr uint64_t defaultStallTimeoutNanos = 30'000'000'000;
    static constexpr size_t maxEarlyArrivalsPerPeer = 8;
    static constexpr uint64_t maxEarlyBytesPerPeer = uint64_t{1} << 23;
    // What a paused reader may still hand over past the bound: the rest of the read it was in.
    static constexpr uint64_t earlyBytesPastPause = uint64_t{1} << 21;
    // How long a peer's reading stays paused for early bytes before the sweep overflows them.
    static constexpr uint64_t defaultEarlyHoldNanos = 10'000'000'000;
    static constexpr const char* sweepQueueLabel = "app.ferrovel.drag-bulk-sweep";

    using StopSending = std::function<void(const MachineID& peer, uint64_t transferID)>;
    // Pauses the caller's reading of the peer's stream; the call it returns resumes it (from any
    // thread, at most once needed).
    using PauseReading = std::function<std::function<void()>()>;

    // A cap below 1 counts as 1. With a non-zero sweep interval, a timer on a queue of its own runs
    // the stall sweep every interval; it goes with the registry.
    static std::shared_ptr<DragBulkReceiveRegistry> make(int64_t maxConcurrentPerPeer,
                                                         uint64_t stallTimeoutNanos,
                                                         std::optional<uint64_t> sweepIntervalNanos,
                                                         std::function<uint64_t()> now,
                                                         platform::DispatchQueueFactory& queues,
                                                         uint64_t earlyHoldNanos = defaultEarlyHoldNanos);
    ~DragBulkReceiveRegistry();
    DragBulkReceiveRegistry(const DragBulkReceiveRegistry&) = delete;
    DragBulkReceiveRegistry& operator=(const DragBulkReceiveRegistry&) = delete;

    // True when admitted; records that arrived before are then already replayed into the sink.
    // False when refused or beaten by another registration of the key; the sink has had its fail.
    bool registerTransfer(const MachineID& peer, uint64_t transferID, uint64_t expectedBytes,
                          Bytes expectedSHA256, std::shared_ptr<DragBulkSink> sink,
                          DragBulkTransferClass transferClass);
    // True when the record belongs to a drag representation stream (and was taken); false sends it
    // on to the bulk receiver. With a pause, an early chunk past the bound pauses the reader rather
    // than overflowing its arrival; without one, the arrival overflows at the bound.
    bool handle(const BulkRecord& record, const MachineID& from, const PauseReading& pause = {});
    // The handler that asks the peer to stop sending; called only by cancel.
    void setStopSending(StopSending handler);
    // Ends one transfer locally; when anything was removed, the sink is told first and then the
    // peer is asked to stop.
    void cancel(const MachineID& peer, uint64_t transferID);
    // Ends every transfer and early arrival of a peer (its session is going away).
    void cancelAll(const MachineID& peer);
    // Fails every registration without progress for the stall timeout; drops stale early arrivals.
    void sweepStalledTransfers();
    // Whether reading of the peer's stream is paused for its early bytes.
    bool isPaused(const MachineID& peer) const;
    // Keeps the peer's early arrivals for their registrations however late they come, for as long as
    // the returned hold lives (a drag whose pulls from the peer are still awaited takes one): the
    // sweep neither overflows them nor lets them expire, so a paused reader stays paused and the peer
    // waits in flow control. Holds on one peer add up; the last one let go gives the sweep back its
    // clock. The hold may outlive the registry.
    std::shared_ptr<void> holdEarlyArrivals(const MachineID& peer);

private:
    struct Key {
        MachineID peer;
        uint64_t transferID = 0;
        auto operator<=>(const Key&) const = default;
        bool operator==(const Key&) const = default;
    };
    // One registration's sink, and the digest of the bytes handed to it: both under its own lock, so
    // transfers hash side by side rather than one at a time under the state lock.
    struct SinkDelivery {
        std::shared_ptr<DragBulkSink> sink;
        std::recursive_mutex lock;
        bool retired = false;
        platform::SHA256 hasher;
    };
    struct Entry {
        uint64_t expectedBytes = 0;
        Bytes expectedDigest;
        std::shared_ptr<SinkDelivery> delivery;
        uint64_t maximumBytes = 0;
        uint64_t lastProgressNanos = 0;
        bool started = false;
        uint32_t expectedSeq = 0;
        uint64_t received = 0;
        bool replaying = false;
    };
    struct PendingArrival {
        BulkStart start;
        std::vector<BulkChunk> chunks;
        uint64_t bufferedBytes = 0;
        std::optional<BulkEnd> end;
        bool overflowed = false;
        uint64_t lastProgressNanos = 0;
        bool startReplayed = false;
    };
    struct DeliveryStep {
        enum class Kind { none, logOnly, begin, deliver, finish, fail };
        Kind kind = Kind::none;
        bool consumed = false;
        bool pauseReading = false;  // the early bytes reached their bound
        std::string reason;
        std::shared_ptr<SinkDelivery> delivery;
        uint64_t transferID = 0;
        uint64_t totalBytes = 0;
        const Bytes* bytes = nullptr;  // the chunk's bytes: the live record's, or ownedBytes
        Bytes ownedBytes;
        Bytes digest;          // finish: the end record's digest
        Bytes expectedDigest;  // finish: the registration's digest
        DragBulkReceiveFailure failure;

        static DeliveryStep none(bool consumed) {
            DeliveryStep step;
            step.consumed = consumed;
            return step;
        }
        static DeliveryStep logOnly(std::string reason) {
            DeliveryStep step;
            step.kind = Kind::logOnly;
            step.reason = std::move(reason);
            return step;
        }
        static DeliveryStep fail(std::shared_ptr<SinkDelivery> delivery, DragBulkReceiveFailure failure,
                                 std::string reason) {
            DeliveryStep step;
            step.kind = Kind::fail;
            step.delivery = std::move(delivery);
            step.failure = failure;
            step.reason = std::move(reason);
            return step;
        }
    };

    // A peer whose reading is paused: the calls that resume it, and since when.
    struct PausedPeer {
        std::vector<std::function<void()>> resumes;
        uint64_t sinceNanos = 0;
        bool pausing = false;  // a pause is being asked for, outside the lock
    };

    DragBulkReceiveRegistry(int64_t maxConcurrentPerPeer, uint64_t stallTimeoutNanos,
                            std::function<uint64_t()> now, uint64_t earlyHoldNanos);

    // With the state lock held. mayPause: the reader can pause, so an early chunk past the bound is
    // kept (within earlyBytesPastPause) and the step asks for the pause.
    DeliveryStep startRule(const Key& key, const BulkStart& start);
    DeliveryStep chunkRule(const Key& key, const BulkChunk& chunk, const Bytes* liveBytes, bool mayPause);
    DeliveryStep endRule(const Key& key, const BulkEnd& end);
    DeliveryStep cancelRule(const Key& key);
    std::optional<DeliveryStep> intercept(const Key& key, const BulkRecord& record, bool mayPause);
    // Whether an early chunk of n bytes is kept, and whether it asks for a pause; false: overflow.
    bool admitsEarly(const MachineID& peer, uint64_t n, bool mayPause, bool& pause) const;
    // The resumes of the peer (or of every peer), taken from the table.
    std::vector<std::function<void()>> takeResumes(const MachineID* peer);
    uint64_t bufferedBytes(const MachineID& peer) const;
    size_t count(const std::map<Key, Entry>& table, const MachineID& peer) const;
    size_t countArrivals(const MachineID& peer) const;
    std::optional<DeliveryStep> nextReplayStep(const Key& key, const std::shared_ptr<SinkDelivery>& delivery);

    // Without any lock.
    bool perform(DeliveryStep& step, uint64_t transferID);
    void pauseReader(const MachineID& peer, const PauseReading& pause, uint64_t transferID);
    static void resumeAll(std::vector<std::function<void()>> resumes);
    static void retire(SinkDelivery& delivery, const DragBulkReceiveFailure& failure);
    static void logFailure(uint64_t transferID, const std::string& reason);

    const int64_t maxConcurrentPerPeer_;
    const uint64_t stallTimeoutNanos_;
    const std::function<uint64_t()> now_;
    const uint64_t earlyHoldNanos_;
    std::shared_ptr<platform::DispatchQueue> sweepQueue_;
    std::shared_ptr<platform::DispatchTimer> sweepTimer_;

    mutable std::mutex stateMutex_;
    std::map<Key, Entry> entries_;
    std::map<Key, PendingArrival> pending_;
    std::map<MachineID, PausedPeer> paused_;
    std::map<MachineID, size_t> holds_;  // live early-arrival holds per peer

    std::mutex stopMutex_;
    StopSending stopSending_;
};

}  // namespace ferrovel
