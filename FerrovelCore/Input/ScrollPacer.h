#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrovel {

// Decides how much of a queue of remote scroll events to release in one display frame.
struct ScrollPacer {
    struct Config {
        double maxPerFrame = 0;       // the most pixels released per frame
        double passthroughFloor = 0;  // the budget never falls below this
        double rate = 0;              // share of the queued pixels released per frame
        bool operator==(const Config&) const = default;
    };
    Config config;

    // Pixels allowed this frame for this many queued pixels.
    double budget(double queuedPixels) const;
    // How many leading events to release: the first always, then as many as keep the running total
    // of released sizes within the budget of the whole queue.
    size_t releaseCount(std::span<const double> sizes) const;
};

// A double as the integer value of a scroll-wheel event field: rounded half away from zero,
// saturating at the 64-bit limits, NaN giving 0.
int64_t scrollWheelDelta(double value);

}  // namespace ferrovel
