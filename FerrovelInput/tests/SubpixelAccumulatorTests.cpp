#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelInput/SubpixelAccumulator.h"

using namespace ferrovel;

TEST(SubpixelAccumulator, KeepsFractionsAcrossSteps) {
    SubpixelAccumulator acc;
    EXPECT_EQ(acc.step(0.4), 0);
    EXPECT_EQ(acc.step(0.4), 0);
    EXPECT_EQ(acc.step(0.4), 1);
    EXPECT_NEAR(acc.remainder, 0.2, 1e-12);

    SubpixelAccumulator neg;
    EXPECT_EQ(neg.step(-1.5), -1);
    EXPECT_EQ(neg.remainder, -0.5);
    EXPECT_EQ(neg.step(-0.5), -1);
    EXPECT_EQ(neg.remainder, 0);

    SubpixelAccumulator near;
    EXPECT_EQ(near.step(2.999999999999995), 3);
    EXPECT_NEAR(near.remainder, -5e-15, 1e-15);
}

TEST(SubpixelAccumulator, IgnoresValuesThatAreNotFinite) {
    SubpixelAccumulator acc;
    acc.step(0.25);
    EXPECT_EQ(acc.step(std::nan("")), 0);
    EXPECT_EQ(acc.step(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(acc.remainder, 0.25);
    EXPECT_EQ(acc.step(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(acc.remainder, 0);
}
