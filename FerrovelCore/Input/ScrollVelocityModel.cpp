#include "FerrovelCore/Input/ScrollVelocityModel.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

namespace {

double clampPending(double value) {
    return std::clamp(value, -ScrollVelocityModel::pendingLimit, ScrollVelocityModel::pendingLimit);
}

int64_t saturatingInt64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace

void ScrollVelocityModel::ingest(double delta, double dtFrames, std::optional<double> speedForGain,
                                 bool applyAccel) {
    if (!std::isfinite(delta) || !std::isfinite(dtFrames)) return;
    if (applyAccel) {
        const double speed =
            speedForGain ? *speedForGain : (dtFrames >= 1 ? std::fabs(delta / dtFrames) : std::fabs(delta));
        double boost = 1;
        if (config.accelStrength > 0) {
            boost = std::min(config.accelMaxGain,
                             1 + config.accelStrength * std::max(0.0, speed - config.accelFloor) / config.accelReference);
        }
        delta *= boost;
    }
    if (!std::isfinite(delta)) return;

    const double perFrame = delta / std::max(dtFrames, 1.0);
    velocity = velocity != 0 ? perFrame * config.alpha + velocity * (1 - config.alpha) : perFrame;

    if (delta != 0 && coastDebt != 0) {
        if ((delta < 0 && coastDebt > 0) || (delta > 0 && coastDebt < 0)) {
            // Input against the coast: what coasting showed is not paid back.
            coastDebt = 0;
        } else {
            // Real input first pays for what coasting already showed.
            const double paid = std::copysign(std::min(std::fabs(coastDebt), std::fabs(delta)), delta);
            delta -= paid;
            coastDebt -= paid;
        }
    }
    pending = clampPending(pending + delta);
    framesSinceReal = 0;
}

bool ScrollVelocityModel::hasWork(bool phaseOpen, bool regimeIsMomentum, bool inertiaFallback) const {
    if (std::fabs(pending) >= config.epsilon) return true;
    return (phaseOpen || regimeIsMomentum || inertiaFallback) && framesSinceReal <= config.coastCapFrames &&
           std::fabs(velocity) > config.vMin;
}

int64_t ScrollVelocityModel::step(bool phaseOpen, bool regimeIsMomentum, bool inertiaFallback, double dtFrames) {
    const double dt = std::isfinite(dtFrames) && dtFrames >= 0 ? dtFrames : 0;
    double amount = 0;
    const double magnitude = std::fabs(pending);
    if (magnitude >= config.epsilon) {
        if (magnitude <= config.minStep) {
            amount = pending;
        } else {
            const double speed = std::fabs(velocity) > config.vMin ? std::fabs(velocity) : magnitude;
            double size = std::min(config.maxStep * dt, speed * dt);
            if (magnitude - size < config.epsilon) size = magnitude;
            amount = std::copysign(std::min(magnitude, size), pending);
        }
        pending -= amount;
    } else if (framesSinceReal <= config.coastCapFrames && (phaseOpen || regimeIsMomentum || inertiaFallback) &&
               std::fabs(velocity) > config.vMin) {
        amount = std::copysign(std::min(config.maxStep, std::fabs(velocity)) * dt, velocity);
        const double decay = regimeIsMomentum ? config.momentumDecay : config.userDecay;
        velocity *= std::pow(decay, dt);
        coastDebt += amount;
    }
    framesSinceReal += dt;

    const double x = clampPending(amount) + carry;
    const double whole = x < 0 ? std::ceil(x - 0.000000001) : std::floor(x + 0.000000001);
    carry = std::isfinite(x - whole) ? x - whole : 0;
    return saturatingInt64(whole);
}

void ScrollVelocityModel::reset() {
    velocity = 0;
    pending = 0;
    coastDebt = 0;
    carry = 0;
    framesSinceReal = std::numeric_limits<double>::infinity();
}

}  // namespace ferrovel
