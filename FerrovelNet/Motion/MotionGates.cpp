#include "FerrovelNet/Motion/MotionGates.h"

namespace ferrovel {

bool MotionSequenceGate::accept(uint32_t e, uint64_t s) {
    if (!epoch || e > *epoch) {
        epoch = e;
        highestSeq = s;
        return true;
    }
    if (e < *epoch)
        return false;
    if (s <= highestSeq)
        return false;
    gaps += s - highestSeq - 1;
    highestSeq = s;
    return true;
}

bool MotionSequenceGate::isRedundantCopyOfLatest(uint32_t e, uint64_t s) const {
    return epoch && *epoch == e && highestSeq == s;
}

Bytes MotionCoalescer::emit(Bytes event, uint64_t now) {
    lastSendNanos_ = now;
    std::optional<Bytes> rebuilt;
    if (rebuild_)
        rebuilt = rebuild_(event, accDx_, accDy_);
    pendingBytes_.reset();
    accDx_ = 0;
    accDy_ = 0;
    return rebuilt ? std::move(*rebuilt) : std::move(event);
}

std::optional<Bytes> MotionCoalescer::offer(Bytes event, int64_t dx, int64_t dy, uint64_t now) {
    // Wrapping addition: real deltas stay far inside the range, and a wrap must not be undefined.
    accDx_ = static_cast<int64_t>(static_cast<uint64_t>(accDx_) + static_cast<uint64_t>(dx));
    accDy_ = static_cast<int64_t>(static_cast<uint64_t>(accDy_) + static_cast<uint64_t>(dy));
    if (lastSendNanos_ && now - *lastSendNanos_ < minGapNanos_) {
        pendingBytes_ = std::move(event);
        return std::nullopt;
    }
    return emit(std::move(event), now);
}

std::optional<Bytes> MotionCoalescer::tick(uint64_t now) {
    if (!pendingBytes_ || !lastSendNanos_ || now - *lastSendNanos_ < minGapNanos_)
        return std::nullopt;
    Bytes event = std::move(*pendingBytes_);
    return emit(std::move(event), now);
}

uint64_t MotionLatencyFilter::age(uint64_t localRecvNanos, uint64_t sendTimeNanos) {
    const auto offset = static_cast<int64_t>(localRecvNanos - sendTimeNanos);
    if (!minOffset) {
        minOffset = offset;
        return 0;
    }
    if (offset > *minOffset) {
        // Computed in unsigned arithmetic so that offsets at the ends of the range cannot overflow.
        const uint64_t diff = static_cast<uint64_t>(offset) - static_cast<uint64_t>(*minOffset);
        minOffset = static_cast<int64_t>(static_cast<uint64_t>(*minOffset) + (diff >> 6));
        typical = typical + diff / 64 - typical / 64;
        return diff;
    }
    minOffset = offset;
    typical = typical - typical / 64;
    return 0;
}

const MotionTelemetrySnapshot MotionTelemetrySnapshot::idle{};

}  // namespace ferrovel
