#pragma once
#include <cstdint>
#include <limits>
#include <optional>

namespace ferrovel {

// Smooths the scroll deltas of one axis that arrive from another Mac: keeps a smoothed velocity
// and the amount still to emit, and on every display frame says how many whole pixels to post,
// coasting on after real input stops while a gesture or momentum phase is open. Time enters as a
// count of frames chosen by the caller.
struct ScrollVelocityModel {
    struct Config {
        double alpha = 0;           // weight of a new per-frame delta in the smoothed velocity
        double maxStep = 0;         // most pixels per frame that pacing or coasting may emit
        double minStep = 0;         // pending amounts of at most this size are emitted at once
        double coastCapFrames = 0;  // coasting only while frames since real input are at most this
        double userDecay = 0;       // per-frame velocity decay while coasting outside momentum
        double momentumDecay = 0;   // per-frame velocity decay while coasting in momentum
        double vMin = 0;            // velocities of at most this magnitude neither pace nor coast
        double epsilon = 0;         // pending amounts below this count as nothing left
        double accelStrength = 0;   // flick boost strength; 0 or less switches it off
        double accelFloor = 0;      // speed below which there is no boost
        double accelReference = 0;  // speed span over which the boost grows by accelStrength
        double accelMaxGain = 0;    // upper bound of the boost factor
        bool operator==(const Config&) const = default;
    };

    // Bound of pending pixels and of each step's amount.
    static constexpr double pendingLimit = 1'000'000;

    Config config;
    double velocity = 0;    // smoothed pixels per frame, signed
    double pending = 0;     // pixels received and not yet emitted, within ±pendingLimit
    double coastDebt = 0;   // pixels shown by coasting that later input of the same direction pays back
    double carry = 0;       // fraction left over by the last step
    double framesSinceReal = std::numeric_limits<double>::infinity();

    explicit ScrollVelocityModel(Config config) : config(config) {}

    // Takes one real delta that arrived over dtFrames frames; non-finite input changes nothing.
    void ingest(double delta, double dtFrames, std::optional<double> speedForGain, bool applyAccel);
    // Whole pixels to emit now for dtFrames frames.
    int64_t step(bool phaseOpen, bool regimeIsMomentum, bool inertiaFallback, double dtFrames);
    // Whether step with a positive dt would pace or coast.
    bool hasWork(bool phaseOpen, bool regimeIsMomentum, bool inertiaFallback) const;
    // Abandons a scroll sequence: no velocity, nothing pending, no coasting until the next ingest.
    void reset();
    // Drops what is queued but keeps the velocity.
    void clearPending() { pending = 0; }

    double debugPending() const { return pending; }
    double debugVelocity() const { return velocity; }
    double debugCoastDebt() const { return coastDebt; }

    bool operator==(const ScrollVelocityModel&) const = default;
};

}  // namespace ferrovel
