/*
 * Checks that the manual clock counts suspended time on the right readings, and that the system
 * clock does not step back.
 */
#include <gtest/gtest.h>

#include "platform/Foundation/Clock.h"

using namespace ferrovel::platform;

TEST(ManualClock, SuspendMovesContinuousAndWallButNotUptime) {
    ManualClock clock(5, 1000);
    clock.advance(2'500'000);
    EXPECT_EQ(clock.uptimeNanos(), 2'500'005u);
    EXPECT_EQ(clock.wallClockMs(), 1002u);
    clock.advanceSuspended(1'500'000);
    EXPECT_EQ(clock.uptimeNanos(), 2'500'005u);
    EXPECT_EQ(clock.continuousNanos(), 4'000'005u);
    // The fraction is carried: 2.5 ms showed as 1002, and 1.5 ms more makes 4 ms, hence 1004 and
    // not 1003.
    EXPECT_EQ(clock.wallClockMs(), 1004u);
}

TEST(SystemClock, ClocksMoveForward) {
    auto clock = std::make_shared<SystemClock>();
    const uint64_t a = clock->uptimeNanos();
    const uint64_t b = clock->uptimeNanos();
    EXPECT_LE(a, b);
    EXPECT_GE(clock->continuousNanos(), a);
    EXPECT_GT(clock->wallClockMs(), 1'600'000'000'000ull);
}
