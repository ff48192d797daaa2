/*
 * Drives the clipboard poll loop on a manual clock, so a period passes only when a test advances
 * it. The loop asks a scheduler for one wait, runs the tick action when it fires, then reads the
 * interval again and asks for the next wait. Two schedulers are used: the live one, whose tokens
 * cancel properly, and one that ignores cancellation so that stale waits do fire. Comparing tick
 * counts with the number of waits scheduled shows whether a second chain of waits ever started.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FerrovelApp/Clipboard/ClipboardPollLoop.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;

namespace {

using ferrovel::nanoseconds::second;

// The live scheduler, except that cancelling does nothing: a wait whose cancellation came too late
// still fires, so the loop's generation alone has to keep it quiet.
class LateCancelScheduler final : public ClipboardPollScheduling {
public:
    explicit LateCancelScheduler(std::shared_ptr<platform::DispatchQueue> main) : live_(std::move(main)) {}
    std::shared_ptr<ClipboardPollCancelling> schedule(double after, std::function<void()> action) override {
        ++scheduled;
        // The live token must be kept here: releasing it cancels the wait, as the last test shows,
        // and then no stale wait would reach the loop.
        kept_.push_back(live_.schedule(after, std::move(action)));
        // The loop gets this token instead, so its cancel has no effect on the wait.
        return std::make_shared<Inert>();
    }
    int scheduled = 0;

private:
    struct Inert final : ClipboardPollCancelling {
        void cancel() override {}
    };
    SystemClipboardPollScheduler live_;
    std::vector<std::shared_ptr<ClipboardPollCancelling>> kept_;
};

struct PollRig {
    platform::ManualDispatchQueueFactory queues;
    double interval = 1;
    int ticks = 0;
    std::function<void()> duringTick;
    // Both lambdas hold the rig by pointer, so the rig has to outlive the loop; the tests declare
    // it first. Reading interval inside the lambda lets a test change it between waits.
    std::shared_ptr<ClipboardPollLoop> make(std::shared_ptr<ClipboardPollScheduling> scheduler) {
        return ClipboardPollLoop::make(
            std::move(scheduler), [this] { return interval; },
            [this] {
                ++ticks;
                if (duringTick)
                    duringTick();
            });
    }
    std::shared_ptr<ClipboardPollLoop> makeLive() {
        return make(std::make_shared<SystemClipboardPollScheduler>(queues.mainQueue()));
    }
};

TEST(ClipboardPollLoop, TicksOncePerPeriodReadingTheIntervalBeforeEveryWait) {
    PollRig rig;
    auto loop = rig.makeLive();
    loop->start();
    rig.queues.advance(second - 1);
    EXPECT_EQ(rig.ticks, 0);
    rig.queues.advance(1);
    EXPECT_EQ(rig.ticks, 1);
    rig.interval = 3;  // read for the wait that follows this tick
    // The wait begun at 1 s was scheduled with the old interval, so it still ends at 2 s. The 3 s
    // apply from there, which puts the third tick at 5 s.
    rig.queues.advance(second);
    EXPECT_EQ(rig.ticks, 2);
    rig.queues.advance(3 * second - 1);
    EXPECT_EQ(rig.ticks, 2);
    rig.queues.advance(1);
    EXPECT_EQ(rig.ticks, 3);
}

TEST(ClipboardPollLoop, StartingTwiceLeavesOneWaitAndTheStaleOneDoesNothing) {
    PollRig rig;
    auto scheduler = std::make_shared<LateCancelScheduler>(rig.queues.mainQueue());
    auto loop = rig.make(scheduler);
    loop->start();
    // Starts at 0 s and 0.5 s leave waits due at 1 s and 1.5 s. The first belongs to the replaced
    // start and must not tick; the second gives the one tick.
    rig.queues.advance(second / 2);
    loop->start();
    rig.queues.advance(second / 2);  // the first wait fires here: stale
    EXPECT_EQ(rig.ticks, 0);
    rig.queues.advance(second / 2);
    EXPECT_EQ(rig.ticks, 1);
    EXPECT_EQ(scheduler->scheduled, 3);  // two starts and the wait after the tick
}

TEST(ClipboardPollLoop, AnActionThatStopsOrRestartsLeavesAtMostOneWait) {
    struct Case {
        const char* name;
        bool restart;
        int ticksAfterTenSeconds;
    };
    for (const auto& c : {Case{"stop", false, 1}, Case{"start", true, 10}}) {
        SCOPED_TRACE(c.name);
        PollRig rig;
        auto scheduler = std::make_shared<LateCancelScheduler>(rig.queues.mainQueue());
        auto loop = rig.make(scheduler);
        // Runs inside the tick, before the loop decides about its next wait. With restart, ticks
        // fall at 1 s to 10 s: the first start plus ten restarts make 11 waits.
        rig.duringTick = [&] { c.restart ? loop->start() : loop->stop(); };
        loop->start();
        rig.queues.advance(10 * second);
        EXPECT_EQ(rig.ticks, c.ticksAfterTenSeconds);
        // Every tick scheduled one wait at most: the restart's own, never a second after the action.
        EXPECT_EQ(scheduler->scheduled, c.restart ? 11 : 1);
        EXPECT_EQ(loop->isRunning(), c.restart);
    }
}

TEST(ClipboardPollLoop, ANegativeIntervalFiresOnTheNextTurn) {
    PollRig rig;
    rig.interval = -4;
    // Without this each tick would ask for another zero-length wait and runUntilIdle would not
    // come to an end.
    rig.duringTick = [&] { rig.interval = 1; };
    auto loop = rig.makeLive();
    loop->start();
    EXPECT_EQ(rig.ticks, 0);
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.ticks, 1);
    // The tick came from a queued turn, not from time passing: -4 is treated as a delay of 0, yet
    // start() itself does not tick.
    EXPECT_EQ(rig.queues.manualClock()->uptimeNanos(), 0u);
    EXPECT_EQ(SystemClipboardPollScheduler::delayNanos(-4), 0u);
    EXPECT_EQ(SystemClipboardPollScheduler::delayNanos(0.5), second / 2);
}

TEST(ClipboardPollLoop, ReleasingTheLoopOrTheTokenLeavesNothingToFire) {
    {
        PollRig rig;
        auto scheduler = std::make_shared<LateCancelScheduler>(rig.queues.mainQueue());
        auto loop = rig.make(scheduler);
        loop->start();
        loop.reset();  // the wait still fires, and finds no loop
        rig.queues.advance(2 * second);
        EXPECT_EQ(rig.ticks, 0);
    }
    {
        platform::ManualDispatchQueueFactory queues;
        SystemClipboardPollScheduler scheduler(queues.mainQueue());
        int fired = 0;
        auto token = scheduler.schedule(1, [&] { ++fired; });
        // Dropping the token is enough to cancel, so whoever schedules must hold on to it for as
        // long as the wait matters.
        token.reset();
        queues.advance(2 * second);
        EXPECT_EQ(fired, 0);
        token = scheduler.schedule(1, [&] { ++fired; });
        token->cancel();
        queues.advance(2 * second);
        EXPECT_EQ(fired, 0);
    }
}

}  // namespace
