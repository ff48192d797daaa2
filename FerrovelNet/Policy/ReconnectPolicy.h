#pragma once
#include <cstdint>

namespace ferrovel {

// Exponential back-off with jitter between attempts to re-establish a lost peer link.
struct ReconnectPolicy {
    uint64_t base = 0;  // nanoseconds
    uint64_t max = 0;   // nanoseconds

    ReconnectPolicy(uint64_t baseNanos, uint64_t maxNanos) : base(baseNanos), max(maxNanos) {}

    // base * 2^attempt (attempt clamped to 0...40), capped at max, plus up to half again by jitter
    // (clamped to 0...1, not-a-number as 0). Never more than 1.5 * max.
    uint64_t delay(int64_t attempt, double jitter) const;
};

}  // namespace ferrovel
