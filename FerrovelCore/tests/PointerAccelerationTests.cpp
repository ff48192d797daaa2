/*
 * Tests the gain curve that maps pointer speed to a multiplier, from its coefficients up to its
 * use on timed samples. A curve is a polynomial up to a tangent speed and a straight line beyond
 * it; tracking speed, device and sensitivity select or scale it. The accelerator at the end keeps
 * the time of the last sample, so the order of its calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelCore/Input/PointerAcceleration.h"

using namespace ferrovel;
using namespace ferrovel::PointerAcceleration;

TEST(PointerAcceleration, SystemDefaultGains) {
    const Curve& c = Curve::systemDefault();
    EXPECT_EQ(c.a, 0.94);
    EXPECT_DOUBLE_EQ(c.b, 0.71001);
    EXPECT_DOUBLE_EQ(c.c, 0.12);
    EXPECT_DOUBLE_EQ(c.tangentSpeed, 8.40009);
    EXPECT_TRUE(c.accelerationEnabled);
    EXPECT_NEAR(c.outputAtTangent, 44.4914, 1e-4);
    EXPECT_NEAR(c.slopeAtTangent, 9.7750, 1e-4);

    struct Case {
        double speed;
        double gain;
        double tolerance;
    };
    // Speeds that are zero, negative or not finite give exactly the coefficient a. At speed 1 the
    // gain is 0.94 + 0.71001² + 0.12³ = 1.4458. Speed 10 lies past the tangent: (44.4914 + 9.7750
    // × 1.59991) / 10 = 6.0130.
    const Case cases[] = {{0, 0.94, 0},
                          {-3, 0.94, 0},
                          {std::nan(""), 0.94, 0},
                          {std::numeric_limits<double>::infinity(), 0.94, 0},
                          {1, 1.4458, 1e-4},
                          {5, 3.5038, 1e-4},
                          {10, 6.0130, 1e-4}};
    for (const auto& x : cases) {
        SCOPED_TRACE(x.speed);
        EXPECT_NEAR(c.gain(x.speed), x.gain, x.tolerance);
        EXPECT_EQ(PointerAcceleration::gain(x.speed), c.gain(x.speed));
    }
    // The straight line beyond T meets the polynomial at T.
    const double t = c.tangentSpeed;
    // nextafter gives the closest speed above T, so the two calls straddle the join and a jump
    // there would show.
    EXPECT_NEAR(c.gain(t), c.gain(std::nextafter(t, 100)), 1e-9);
}

TEST(PointerAcceleration, TrackingSpeedTable) {
    const Curve top = curve(3, Device::mouse, 1);
    EXPECT_DOUBLE_EQ(top.outputAtTangent, 341.9484912324001);
    EXPECT_DOUBLE_EQ(top.slopeAtTangent, 80.17255360720002);
    // Speeds above 3 are held at the curve for 3.
    EXPECT_EQ(curve(7, Device::mouse, 1), top);

    const Curve mid = curve(1.25, Device::mouse, 1);
    EXPECT_DOUBLE_EQ(mid.a, 0.965005);
    EXPECT_DOUBLE_EQ(mid.b, 1.155005);
    EXPECT_DOUBLE_EQ(mid.c, 0.2);
    EXPECT_DOUBLE_EQ(mid.tangentSpeed, 8.65);

    // A speed on a row takes the lower pair at weight 1: the row's own values.
    EXPECT_EQ(curve(0.6875, Device::mouse, 1), Curve::systemDefault());
    const Curve low = curve(0.0625, Device::mouse, 1);
    EXPECT_DOUBLE_EQ(low.a, 0.960005);
    EXPECT_DOUBLE_EQ(low.b, 0.2);

    // These speeds switch acceleration off instead of failing. Sensitivity still applies, so the
    // gain is a flat 1.5 at speed 12.
    for (double s : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(curve(s, Device::mouse, 1), Curve::disabled());
        EXPECT_EQ(curve(s, Device::trackpad, 1), Curve::disabled());
        EXPECT_EQ(curve(s, Device::mouse, 1.5).gain(12), 1.5);
    }
}

TEST(PointerAcceleration, TrackpadVariant) {
    // Compared with the mouse default, b is 1.18 times as large, c 1.3 times and the tangent speed
    // 0.8 times, while a is unchanged.
    const Curve pad = curve(systemDefaultTrackpadTrackingSpeed, Device::trackpad, 1);
    EXPECT_NEAR(pad.b, 0.83781, 1e-5);
    EXPECT_DOUBLE_EQ(pad.c, 0.156);
    EXPECT_NEAR(pad.tangentSpeed, 6.72007, 1e-5);
    EXPECT_EQ(pad.a, 0.94);
    EXPECT_NEAR(pad.gain(1), 1.6457, 1e-4);
    EXPECT_EQ(curve(systemDefaultTrackpadTrackingSpeed, Device::trackpad, -1).sensitivity, 1.0);
    EXPECT_EQ(curve(systemDefaultTrackpadTrackingSpeed, Device::trackpad, 2).sensitivity, 2.0);
}

TEST(PointerAcceleration, Sensitivity) {
    const Curve& base = Curve::systemDefault();
    // A sensitivity that is zero, negative or NaN falls back to 1, so it can neither stop nor
    // reverse the pointer.
    EXPECT_EQ(base.withSensitivity(0).sensitivity, 1.0);
    EXPECT_EQ(base.withSensitivity(-2).sensitivity, 1.0);
    EXPECT_EQ(base.withSensitivity(std::nan("")).sensitivity, 1.0);
    const Curve doubled = base.withSensitivity(2);
    // The speeds cover both sides of the tangent at 8.4, so the polynomial and the line must both
    // scale.
    for (double v : {0.0, 1.0, 5.0, 10.0, 100.0}) EXPECT_DOUBLE_EQ(doubled.gain(v), 2 * base.gain(v)) << v;

    const Curve off = Curve::disabled().withSensitivity(0.7);
    EXPECT_FALSE(off.accelerationEnabled);
    EXPECT_EQ(off.outputAtTangent, std::numeric_limits<double>::max());
    EXPECT_EQ(off.slopeAtTangent, 1.0);
    EXPECT_EQ(off.gain(50), 0.7);
}

TEST(PointerAcceleration, SampleAcceleratorMeasuresSpeedBetweenSamples) {
    SampleAccelerator acc(Curve::systemDefault());
    // The first sample has no earlier time to measure against, so its gain is 1 whatever the
    // distance.
    EXPECT_EQ(acc.gain(3, 4, 1'000'000'000), 1.0);
    EXPECT_EQ(acc.lastNanos, 1'000'000'000u);
    // (3, 4) over 10 ms is 0.5 points per millisecond.
    EXPECT_EQ(acc.gain(3, 4, 1'010'000'000), Curve::systemDefault().gain(0.5));
    // Together with the previous sample: the 0.5 ms floor gives 5 / 0.5 = 10.
    EXPECT_EQ(acc.gain(3, 4, 1'010'000'000), Curve::systemDefault().gain(10));
    // A clock that steps back wraps to a huge interval: a tiny speed, never a failure.
    const double wrappedMs = static_cast<double>(uint64_t{1'000'000'000} - uint64_t{1'010'000'000}) / 1e6;
    // The expected value uses the same unsigned subtraction, since the wrapped interval is far too
    // long to write by hand.
    EXPECT_EQ(acc.gain(3, 4, 1'000'000'000), Curve::systemDefault().gain(5.0 / wrappedMs));
    // Zero in lastNanos marks that there is no previous sample, so the long move after the reset
    // gets gain 1 again.
    acc.reset();
    EXPECT_EQ(acc.lastNanos, 0u);
    EXPECT_EQ(acc.gain(100, 100, 5), 1.0);
}
