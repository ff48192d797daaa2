#pragma once
#include <cstdint>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// One pointer motion event with the running sums of accelerated motion of its epoch. Travels in
// datagrams (or over TLS as a fallback); a lost frame costs nothing because the next carries the sum.
struct MotionFrame {
    uint32_t epoch = 0;
    uint64_t sequence = 0;
    uint64_t lastReliableSeq = 0;
    int64_t cumulativeDX = 0;  // 1/256 point
    int64_t cumulativeDY = 0;  // 1/256 point
    uint64_t sendTimeNanos = 0;
    Bytes event;  // the encoded event, opaque here
    bool operator==(const MotionFrame&) const = default;

    static constexpr int fixedSize = 48;
    // Never fails.
    Bytes encode() const;
    // Throws WireError (truncated, lengthOverflow); bytes after the event are ignored.
    static MotionFrame decode(ByteView bytes);
};

// Every non-motion input event, numbered so that none is lost or repeated.
struct ReliableInputFrame {
    uint64_t reliableSeq = 0;
    uint64_t sendTimeNanos = 0;
    uint32_t motionEpoch = 0;
    int64_t cumulativeDX = 0;
    int64_t cumulativeDY = 0;
    Bytes event;
    bool operator==(const ReliableInputFrame&) const = default;

    static constexpr int fixedSize = 40;
    Bytes encode() const;
    static ReliableInputFrame decode(ByteView bytes);
};

}  // namespace ferrovel
