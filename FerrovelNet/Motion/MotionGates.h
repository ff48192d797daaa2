#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// Keeps only motion newer than what was applied; counts the sequence numbers skipped on the way.
struct MotionSequenceGate {
    std::optional<uint32_t> epoch;
    uint64_t highestSeq = 0;
    uint64_t gaps = 0;
    uint64_t nonMotionSequences = 0;
    bool operator==(const MotionSequenceGate&) const = default;

    // Whether to apply the motion; records it when it is accepted.
    bool accept(uint32_t motionEpoch, uint64_t sequence);
    // The second arrival of the newest datagram over the other path: neither new motion nor loss.
    bool isRedundantCopyOfLatest(uint32_t motionEpoch, uint64_t sequence) const;
    // A sequence number the sender spent on a datagram that is not motion.
    void noteNonMotionSequence() { ++nonMotionSequences; }
    // Missing motion: gaps not explained by non-motion datagrams.
    uint64_t estimatedLoss() const { return gaps > nonMotionSequences ? gaps - nonMotionSequences : 0; }
};

// Limits how often motion is sent while keeping the whole distance: a held event leaves with the
// deltas accumulated since the previous send.
class MotionCoalescer {
public:
    // Writes the accumulated deltas into an encoded event; nothing keeps the event as it is.
    using Rebuild = std::function<std::optional<Bytes>(const Bytes& event, int64_t dx, int64_t dy)>;

    explicit MotionCoalescer(uint64_t minGapNanos, Rebuild rebuild = {})
        : minGapNanos_(minGapNanos), rebuild_(std::move(rebuild)) {}

    // The bytes to send now, or nothing while the event is held back.
    std::optional<Bytes> offer(Bytes event, int64_t dx, int64_t dy, uint64_t now);
    // The held event once the gap has passed; driven periodically by the owner.
    std::optional<Bytes> tick(uint64_t now);

    void setMinGapNanos(uint64_t nanos) { minGapNanos_ = nanos; }
    uint64_t minGapNanos() const { return minGapNanos_; }
    const std::optional<Bytes>& pendingBytes() const { return pendingBytes_; }
    int64_t accDx() const { return accDx_; }
    int64_t accDy() const { return accDy_; }
    std::optional<uint64_t> lastSendNanos() const { return lastSendNanos_; }

private:
    Bytes emit(Bytes event, uint64_t now);
    uint64_t minGapNanos_;
    Rebuild rebuild_;
    std::optional<Bytes> pendingBytes_;
    int64_t accDx_ = 0;
    int64_t accDy_ = 0;
    std::optional<uint64_t> lastSendNanos_;
};

// Estimates how late each motion sample arrived, across two clocks that are not synchronised: the
// age is measured against the fastest sample seen, whose offset follows slow drift upwards.
struct MotionLatencyFilter {
    std::optional<int64_t> minOffset;
    uint64_t typical = 0;

    // The sample's age in nanoseconds (0 for a new fastest sample).
    uint64_t age(uint64_t localRecvNanos, uint64_t sendTimeNanos);
    uint64_t typicalAgeNanos() const { return typical; }
};

// The health of the motion path as the performance view shows it.
struct MotionTelemetrySnapshot {
    enum class PathState : uint8_t { idle, tcpFallback, primaryOnly, dualPath };

    bool connected = false;
    PathState pathState = PathState::idle;
    double latP50Ms = 0;
    double latP99Ms = 0;
    int64_t latSampleCount = 0;
    double fallbackActiveMs = 0;
    double rttPrimaryP50Ms = 0;
    int64_t rttPrimarySampleCount = 0;
    double rttSecondaryP50Ms = 0;
    int64_t rttSecondarySampleCount = 0;
    // The control connection comes over this host's loopback: the peer runs on this same computer.
    bool sameHost = false;
    bool operator==(const MotionTelemetrySnapshot&) const = default;

    // Not connected, idle, every number 0.
    static const MotionTelemetrySnapshot idle;
};

}  // namespace ferrovel
