#pragma once
#include <cstdint>

namespace ferrovel {

// Turns a stream of fractional deltas into whole steps without losing the fractions.
struct SubpixelAccumulator {
    double remainder = 0;

    // The whole steps of delta plus what was left over; a value within 1e-14 of a whole number
    // counts as that number. A delta that is not finite is ignored, so it cannot poison the
    // remainder of every later step.
    int64_t step(double delta);

    bool operator==(const SubpixelAccumulator&) const = default;
};

}  // namespace ferrovel
