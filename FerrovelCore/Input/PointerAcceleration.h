#pragma once
#include <cstdint>

namespace ferrovel {

// The acceleration applied to pointer motion before it is summed for the wire: a curve from
// pointer speed to gain, derived from a tracking-speed setting, with a trackpad variant.
//
// Output speed for input speed v (points per millisecond) is a·v + (b·v)² + (c·v)³ + (d·v)⁴ up to
// the tangent speed T, and the straight line with the same slope beyond; the gain is output speed
// over v, times the sensitivity.
namespace PointerAcceleration {

inline constexpr double baseGain = 1.0;
inline constexpr double systemDefaultTrackingSpeed = 0.6875;
inline constexpr double systemDefaultTrackpadTrackingSpeed = 0.6875;
inline constexpr double speedUnitScale = 1.0;
inline constexpr double trackpadParabolicRootScale = 1.18;
inline constexpr double trackpadCubicRootScale = 1.3;
inline constexpr double trackpadTangentScale = 0.8;

enum class Device : uint8_t { mouse, trackpad };

struct Curve {
    double a = 1.0;  // linear coefficient
    double b = 0;    // parabolic root coefficient (enters squared)
    double c = 0;    // cubic root coefficient (enters cubed)
    double d = 0;    // quartic root coefficient (enters to the fourth power)
    double tangentSpeed = 0;
    bool accelerationEnabled = false;
    double sensitivity = 1.0;
    // Output speed and its slope at the tangent speed, derived when the curve is built so that
    // gain needs no powers.
    double outputAtTangent = 0;
    double slopeAtTangent = 1.0;
    bool operator==(const Curve&) const = default;

    // A curve with these coefficients and its tangent values computed.
    static Curve make(double a, double b, double c, double d, double tangentSpeed, bool accelerationEnabled,
                      double sensitivity);
    // The curve of the default tracking speed, sensitivity 1.
    static const Curve& systemDefault();
    // Acceleration off: the gain is the sensitivity alone.
    static const Curve& disabled();

    // The gain for a speed in points per millisecond. Arithmetic only; runs for every motion sample.
    double gain(double speedPxPerMs) const;
    // A copy with another sensitivity (1.0 unless it is positive and finite).
    Curve withSensitivity(double sensitivity) const;
};

// The curve of a tracking speed for a device, with a sensitivity.
Curve curve(double trackingSpeed, Device device, double sensitivity);
// The default curve's gain.
double gain(double speedPxPerMs);

// Measures the speed of successive motion samples and gives the gain for each.
struct SampleAccelerator {
    Curve curve;
    uint64_t lastNanos = 0;  // time of the previous sample; 0 means none
    bool operator==(const SampleAccelerator&) const = default;

    explicit SampleAccelerator(Curve curve) : curve(curve) {}
    void reset() { lastNanos = 0; }
    // 1.0 for the first sample; otherwise the curve's gain at the distance over the time since the
    // previous sample (at least 0.5 ms, so samples arriving together do not look extreme).
    double gain(double rawDX, double rawDY, uint64_t now);
};

}  // namespace PointerAcceleration

}  // namespace ferrovel
