/*
 * Tests the two parts of scroll pacing: a pacer that decides how many queued events to release at
 * once, and a velocity model that smooths input into whole steps per frame. In the model, ingest
 * adds to the pending distance and updates the velocity, and step pays that distance out. When
 * nothing is pending, an open phase lets step coast and record a debt that later input repays.
 * Many tests set fields directly to reach one state without the steps before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "FerrovelCore/Input/ScrollPacer.h"
#include "FerrovelCore/Input/ScrollVelocityModel.h"

using namespace ferrovel;

namespace {

// Round values let the expected results be worked out by hand. The flick boost is neutral here,
// with strength 0 and a maximum gain of 1; the boost test overrides it.
ScrollVelocityModel::Config config() {
    ScrollVelocityModel::Config c;
    c.alpha = 0.5;
    c.maxStep = 40;
    c.minStep = 1;
    c.coastCapFrames = 10;
    c.userDecay = 0.9;
    c.momentumDecay = 0.5;
    c.vMin = 0.5;
    c.epsilon = 0.01;
    c.accelStrength = 0;
    c.accelFloor = 0;
    c.accelReference = 1;
    c.accelMaxGain = 1;
    return c;
}

}  // namespace

TEST(ScrollPacer, BudgetAndReleaseCount) {
    const ScrollPacer pacer{{40, 8, 0.25}};
    // The budget is a quarter of the backlog kept between 8 and 40: 100 gives 25, 10 gives 2.5
    // raised to 8, and 1000 gives 250 cut to 40.
    EXPECT_EQ(pacer.budget(100), 25);
    EXPECT_EQ(pacer.budget(10), 8);
    EXPECT_EQ(pacer.budget(1000), 40);

    struct Case {
        std::vector<double> sizes;
        size_t released;
    };
    // The backlog is the sum of the sizes, and events are released while their running total fits
    // the budget. The first one goes out even when it is too big, as with 500 against 40;
    // otherwise it would block the queue for good.
    const Case cases[] = {
        {{30, 30, 30}, 1},       // budget 22.5
        {{5, 5, 5, 50}, 3},      // budget 16.25
        {{}, 0},
        {{500}, 1},
        {{2, 2, 2}, 3},          // all within the floor of 8
        {{4, 4, 0.5, 0.5}, 2},   // budget 8: the running total includes the first event
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizes.size());
        EXPECT_EQ(pacer.releaseCount(c.sizes), c.released);
    }
}

TEST(ScrollPacer, ScrollWheelDelta) {
    // Halves round away from zero in both directions. NaN becomes 0, and values outside the int64
    // range saturate, because converting them directly is undefined in C++.
    EXPECT_EQ(scrollWheelDelta(2.5), 3);
    EXPECT_EQ(scrollWheelDelta(-2.5), -3);
    EXPECT_EQ(scrollWheelDelta(2.49), 2);
    EXPECT_EQ(scrollWheelDelta(std::nan("")), 0);
    EXPECT_EQ(scrollWheelDelta(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(scrollWheelDelta(-std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::min());
}

TEST(ScrollVelocityModel, IngestSmoothsAndQueues) {
    ScrollVelocityModel m(config());
    EXPECT_TRUE(std::isinf(m.framesSinceReal));
    EXPECT_FALSE(m.hasWork(true, true, true));  // idle: no coasting before the first input

    const ScrollVelocityModel untouched = m;
    m.ingest(std::numeric_limits<double>::infinity(), 1, std::nullopt, false);
    m.ingest(5, std::nan(""), std::nullopt, false);
    // Input with a delta or dt that is not finite is dropped whole, leaving the model idle.
    EXPECT_EQ(m, untouched);

    m.ingest(10, 1, std::nullopt, false);
    // The first sample sets the velocity outright; averaging it with the initial 0 would give 5.
    EXPECT_EQ(m.debugVelocity(), 10);
    EXPECT_EQ(m.debugPending(), 10);
    EXPECT_EQ(m.framesSinceReal, 0);
    // Velocity is a moving average of per-frame deltas.
    m.ingest(20, 4, std::nullopt, false);
    // 20 over 4 frames is 5 a frame, averaged with 10 to 7.5. The pending distance takes the full
    // 20, whatever the time.
    EXPECT_EQ(m.debugVelocity(), 5 * 0.5 + 10 * 0.5);
    EXPECT_EQ(m.debugPending(), 30);

    m.ingest(2e6, 1, std::nullopt, false);
    EXPECT_EQ(m.debugPending(), ScrollVelocityModel::pendingLimit);
}

TEST(ScrollVelocityModel, FlickBoost) {
    auto c = config();
    c.accelStrength = 1;
    c.accelFloor = 10;
    c.accelReference = 20;
    c.accelMaxGain = 3;
    ScrollVelocityModel m(c);
    m.ingest(30, 1, std::nullopt, true);  // speed 30: boost 1 + 20 / 20 = 2
    EXPECT_EQ(m.debugPending(), 60);
    // Each case starts from a reset, or the pending distance of the one before would be added to
    // it.
    m.reset();
    m.ingest(5, 1, 1000.0, true);  // the given speed decides, capped at 3
    EXPECT_EQ(m.debugPending(), 15);
    m.reset();
    // Dividing 8 by 0.5 would give speed 16, above the floor of 10, and a false boost.
    m.ingest(8, 0.5, std::nullopt, true);  // under a frame the speed is |delta|: below the floor
    EXPECT_EQ(m.debugPending(), 8);
    m.reset();
    // The same input that was doubled above stays at 30 when the flag is off.
    m.ingest(30, 1, std::nullopt, false);
    EXPECT_EQ(m.debugPending(), 30);
}

TEST(ScrollVelocityModel, CoastDebtIsPaidByInputOfTheSameDirection) {
    ScrollVelocityModel m(config());
    m.ingest(1, 1, std::nullopt, false);
    m.pending = 0;
    m.coastDebt = 6;
    // Coasting has already put out the 6 units owed, so these 4 only lower the debt to 2. Queuing
    // them as well would scroll that distance twice.
    m.ingest(4, 1, std::nullopt, false);
    EXPECT_EQ(m.debugCoastDebt(), 2);
    EXPECT_EQ(m.debugPending(), 0);

    m.coastDebt = 6;
    // A reversal cancels the debt, and the whole -4 is queued so the change of direction is felt
    // at once.
    m.ingest(-4, 1, std::nullopt, false);
    EXPECT_EQ(m.debugCoastDebt(), 0);
    EXPECT_EQ(m.debugPending(), -4);
}

TEST(ScrollVelocityModel, StepPacesAndCarriesFractions) {
    ScrollVelocityModel m(config());
    m.ingest(0.6, 1, std::nullopt, false);
    // Steps are whole numbers: 0.6 gives 0 and is carried, then 0.6 + 0.6 = 1.2 gives 1 and
    // carries 0.2.
    EXPECT_EQ(m.step(false, false, false, 1), 0);
    EXPECT_NEAR(m.carry, 0.6, 1e-12);
    m.ingest(0.6, 1, std::nullopt, false);
    EXPECT_EQ(m.step(false, false, false, 1), 1);
    EXPECT_NEAR(m.carry, 0.2, 1e-12);

    ScrollVelocityModel edge(config());
    // A value this close to 1 counts as 1, so rounding error in the sums does not hold a step back
    // a frame; the negative case mirrors it.
    edge.ingest(0.9999999995, 1, std::nullopt, false);
    EXPECT_EQ(edge.step(false, false, false, 1), 1);

    ScrollVelocityModel neg(config());
    neg.ingest(-0.9999999995, 1, std::nullopt, false);
    EXPECT_EQ(neg.step(false, false, false, 1), -1);

    // Pending above minStep goes out at the smoothed speed, at most maxStep a frame.
    ScrollVelocityModel fast(config());
    // Ingest sets the velocity to 100, which maxStep would cut to 40; setting it to 30 makes the
    // velocity the limit instead.
    fast.ingest(100, 1, std::nullopt, false);
    fast.velocity = 30;
    EXPECT_EQ(fast.step(false, false, false, 1), 30);
    EXPECT_EQ(fast.step(false, false, false, 2), 60);  // min(maxStep·2, 30·2); 10 are left
    EXPECT_EQ(fast.step(false, false, false, 1), 10);
    EXPECT_EQ(fast.debugPending(), 0);
}

TEST(ScrollVelocityModel, CoastsOnlyWhileAPhaseIsOpenAndRecently) {
    ScrollVelocityModel m(config());
    m.ingest(10, 1, std::nullopt, false);
    EXPECT_EQ(m.step(false, false, false, 1), 10);
    // Nothing pending, no phase: no coast, velocity unchanged, only time moves.
    EXPECT_FALSE(m.hasWork(false, false, false));
    // step still has to be called with no work to do, since it is what advances framesSinceReal.
    EXPECT_EQ(m.step(false, false, false, 1), 0);
    EXPECT_EQ(m.debugVelocity(), 10);
    EXPECT_EQ(m.framesSinceReal, 2);

    // With the phase open it coasts and runs up a debt.
    EXPECT_TRUE(m.hasWork(true, false, false));
    // The step uses the velocity before decay: 10 goes out, then 10 × 0.9 = 9 is kept for the next
    // frame.
    EXPECT_EQ(m.step(true, false, false, 1), 10);
    EXPECT_DOUBLE_EQ(m.debugVelocity(), 9);
    EXPECT_EQ(m.debugCoastDebt(), 10);
    EXPECT_EQ(m.step(false, true, false, 1), 9);  // momentum decays faster
    EXPECT_DOUBLE_EQ(m.debugVelocity(), 4.5);
    // Past the frame cap coasting stops by itself.
    m.framesSinceReal = 11;
    // 11 frames exceed the cap of 10, so even with all three flags set there is nothing to do.
    EXPECT_FALSE(m.hasWork(true, true, true));
    EXPECT_EQ(m.step(true, true, true, 1), 0);

    m.reset();
    EXPECT_EQ(m.debugVelocity(), 0);
    EXPECT_EQ(m.debugCoastDebt(), 0);
    EXPECT_TRUE(std::isinf(m.framesSinceReal));

    ScrollVelocityModel q(config());
    q.ingest(50, 1, std::nullopt, false);
    // Clearing drops the queued distance but keeps the velocity, so an open phase could still
    // coast from 50.
    q.clearPending();
    EXPECT_EQ(q.debugPending(), 0);
    EXPECT_EQ(q.debugVelocity(), 50);
    // A bad dt counts as no time.
    EXPECT_EQ(q.step(true, false, false, std::nan("")), 0);
    EXPECT_EQ(q.framesSinceReal, 0);
}
