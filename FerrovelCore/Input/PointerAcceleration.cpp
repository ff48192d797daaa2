#include "FerrovelCore/Input/PointerAcceleration.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ferrovel::PointerAcceleration {

namespace {

bool isValidPositive(double v) { return v > 0 && std::isfinite(v); }

struct Row {
    double speed, a, b, c, d, t;
};

constexpr Row trackingTable[] = {
    {0, 1.0, 0.0, 0.0, 0.0, 8.0},
    {0.125, 0.92001, 0.4, 0.08, 0.0, 8.20001},
    {0.5, 0.93, 0.55, 0.10001, 0.0, 8.30003},
    {0.6875, 0.94, 0.71001, 0.12, 0.0, 8.40009},
    {0.875, 0.94999, 0.88001, 0.15, 0.0, 8.5},
    {1.0, 0.96001, 1.06001, 0.18, 0.0, 8.60001},
    {1.5, 0.97, 1.25, 0.22, 0.0, 8.69999},
    {2.0, 0.98, 1.45, 0.27, 0.0, 8.80001},
    {2.5, 0.99001, 1.66, 0.33001, 0.0, 8.89999},
    {3.0, 1.0, 1.88002, 0.4, 0.0, 9.0},
};
constexpr size_t rowCount = sizeof(trackingTable) / sizeof(trackingTable[0]);

Curve baseCurve(double s) {
    if (!isValidPositive(s)) return Curve::disabled();
    const Row& last = trackingTable[rowCount - 1];
    if (s >= last.speed) return Curve::make(last.a, last.b, last.c, last.d, last.t, true, 1.0);
    // The first enclosing pair wins, so a speed equal to a row's speed takes the lower pair.
    size_t upper = 1;
    while (upper < rowCount - 1 && s > trackingTable[upper].speed) ++upper;
    const Row& lo = trackingTable[upper - 1];
    const Row& hi = trackingTable[upper];
    const double t = (s - lo.speed) / (hi.speed - lo.speed);
    auto lerp = [t](double l, double h) { return l + (h - l) * t; };
    return Curve::make(lerp(lo.a, hi.a), lerp(lo.b, hi.b), lerp(lo.c, hi.c), lerp(lo.d, hi.d), lerp(lo.t, hi.t),
                       true, 1.0);
}

}  // namespace

Curve Curve::make(double a, double b, double c, double d, double tangentSpeed, bool accelerationEnabled,
                  double sensitivity) {
    Curve curve;
    curve.a = a;
    curve.b = b;
    curve.c = c;
    curve.d = d;
    curve.tangentSpeed = tangentSpeed;
    curve.accelerationEnabled = accelerationEnabled;
    curve.sensitivity = sensitivity;
    const double t = tangentSpeed;
    curve.outputAtTangent = a * t + std::pow(b * t, 2) + std::pow(c * t, 3) + std::pow(d * t, 4);
    curve.slopeAtTangent = a + 2 * std::pow(b, 2) * t + 3 * std::pow(c, 3) * std::pow(t, 2) +
                           4 * std::pow(d, 4) * std::pow(t, 3);
    return curve;
}

const Curve& Curve::disabled() {
    static const Curve curve = [] {
        Curve c;
        c.a = 1.0;
        c.tangentSpeed = std::numeric_limits<double>::max();
        c.accelerationEnabled = false;
        c.sensitivity = 1.0;
        c.outputAtTangent = std::numeric_limits<double>::max();
        c.slopeAtTangent = 1.0;
        return c;
    }();
    return curve;
}

const Curve& Curve::systemDefault() {
    static const Curve curve = baseCurve(systemDefaultTrackingSpeed);
    return curve;
}

double Curve::gain(double v) const {
    if (!accelerationEnabled) return sensitivity;
    double base;
    if (!isValidPositive(v)) {
        base = a;
    } else if (v <= tangentSpeed) {
        const double b2 = b * b;
        const double c3 = c * c * c;
        const double d2 = d * d;
        base = a + b2 * v + c3 * v * v + d2 * d2 * v * v * v;
    } else {
        base = ((v - tangentSpeed) * slopeAtTangent + outputAtTangent) / v;
    }
    return base * sensitivity;
}

Curve Curve::withSensitivity(double s) const {
    const double chosen = isValidPositive(s) ? s : 1.0;
    if (tangentSpeed == std::numeric_limits<double>::max()) {
        // The disabled curve's tangent sits at the largest double, where the powers overflow: its
        // tangent values stay the largest double and 1.0.
        Curve copy = *this;
        copy.sensitivity = chosen;
        return copy;
    }
    return make(a, b, c, d, tangentSpeed, accelerationEnabled, chosen);
}

Curve curve(double trackingSpeed, Device device, double sensitivity) {
    const Curve base = baseCurve(trackingSpeed);
    if (device == Device::trackpad && base.accelerationEnabled) {
        return Curve::make(base.a, base.b * trackpadParabolicRootScale, base.c * trackpadCubicRootScale, base.d,
                           base.tangentSpeed * trackpadTangentScale, true,
                           isValidPositive(sensitivity) ? sensitivity : 1.0);
    }
    return base.withSensitivity(sensitivity);
}

double gain(double speedPxPerMs) { return Curve::systemDefault().gain(speedPxPerMs); }

double SampleAccelerator::gain(double rawDX, double rawDY, uint64_t now) {
    if (lastNanos == 0) {
        lastNanos = now;
        return 1.0;
    }
    const double dtMs = static_cast<double>(now - lastNanos) / 1'000'000.0;
    const double speed = std::sqrt(rawDX * rawDX + rawDY * rawDY) / std::max(0.5, dtMs);
    lastNanos = now;
    return curve.gain(speed);
}

}  // namespace ferrovel::PointerAcceleration
