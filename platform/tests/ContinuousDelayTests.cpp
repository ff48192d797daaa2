/*
 * Checks a one-shot delay that counts time asleep, using manual queues and a manual clock so that
 * no real time passes.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/Dispatch/ContinuousDelay.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel::platform;

namespace {

using ferrovel::nanoseconds::second;

TEST(ContinuousDelay, RunsOnceWhenTheSpanPassedSleepIncludedEvenWhenItsStarterLetGo) {
    ManualDispatchQueueFactory queues;
    int runs = 0;
    ContinuousDelay::start(queues.makeQueue("delay"), queues.clock(), 60 * second, 10 * second,
                           [&] { ++runs; });
    // A quarter of the span asleep: uptime stood still, the continuous clock did not.
    queues.manualClock()->advanceSuspended(25 * second);
    // 25 s asleep and 34 s awake make 59 s, one short of the span, so the next second runs the
    // work.
    queues.advance(34 * second);
    EXPECT_EQ(runs, 0);
    queues.advance(1 * second);
    EXPECT_EQ(runs, 1);
    queues.advance(600 * second);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(queues.nextDeadlineNanos(), std::nullopt);
}

TEST(ContinuousDelay, CancelLeavesNoTimerAndLetsGoOfTheWork) {
    ManualDispatchQueueFactory queues;
    auto held = std::make_shared<int>(0);
    int runs = 0;
    auto delay = ContinuousDelay::start(queues.makeQueue("delay"), queues.clock(), 60 * second, 10 * second,
                                        [&runs, held] { ++runs; });
    queues.advance(30 * second);
    delay->cancel();
    delay->cancel();
    EXPECT_TRUE(delay->isCancelled());
    // Only the test's own reference is left: cancelling destroyed the stored closure although
    // `delay` itself is still alive.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(queues.nextDeadlineNanos(), std::nullopt);
    queues.advance(60 * second);
    EXPECT_EQ(runs, 0);

    // Cancelling from the work itself is harmless.
    std::shared_ptr<ContinuousDelay> self;
    // The closure holds `self` by reference. The queue moves only in advance(), so the assignment
    // is complete before the work uses it.
    self = ContinuousDelay::start(queues.makeQueue("delay"), queues.clock(), 1 * second, 10 * second, [&] {
        ++runs;
        self->cancel();
    });
    queues.advance(1 * second);
    EXPECT_EQ(runs, 1);
    self.reset();
}

}  // namespace
