#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "FerrovelApp/PointerSharing/ScrollDisplayClock.h"
#include "FerrovelApp/PointerSharing/ScrollSmoother.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using ferrovel::testsupport::waitFor;
using platform::EventSystem;
using platform::InputEvent;
using platform::InputEventField;

namespace {

using ferrovel::nanoseconds::ms;
constexpr uint64_t bound = 5'000 * ms;

// Two displays side by side: 1 at the origin, 2 to its right.
std::shared_ptr<platform::SimulatedEventSystem> twoDisplays(bool secondActive = true,
                                                            bool secondAsleep = false) {
    auto events = platform::SimulatedEventSystem::make();
    EventSystem::DisplayInfo first, secondOne;
    first.id = 1;
    first.width = secondOne.width = 1000;
    first.height = secondOne.height = 800;
    secondOne.id = 2;
    secondOne.x = 1000;
    secondOne.active = secondActive;
    secondOne.asleep = secondAsleep;
    events->setDisplays({first, secondOne});
    return events;
}

TEST(ScrollDisplayClock, RunsOneLinkThreadPerDisplayAndFollowsTheCursor) {
    auto events = twoDisplays();
    auto links = platform::ManualDisplayLinks::make();
    links->setFramesPerSecond(2, 60);
    std::atomic<int> frames{0};
    {
        ScrollDisplayClock clock(events, links, [&] { ++frames; });
        EXPECT_EQ(clock.activeFrameHz(), 120);
        ASSERT_TRUE(clock.ensureRunning({10, 10}));
        ASSERT_TRUE(clock.ensureRunning({20, 30}));
        EXPECT_EQ(links->creationCount(), 1u);
        EXPECT_EQ(clock.activeDisplayID(), 1u);
        EXPECT_EQ(clock.activeFrameHz(), 120) << "a display reporting no rate counts as 120 Hz";
        links->refresh(1);
        links->refresh(1);
        EXPECT_TRUE(waitFor([&] { return frames.load() == 2; }));

        // A point on no display falls to the main one, which already runs.
        ASSERT_TRUE(clock.ensureRunning({-500, -500}));
        EXPECT_EQ(links->creationCount(), 1u);

        ASSERT_TRUE(clock.ensureRunning({1500, 10}));
        EXPECT_EQ(clock.activeDisplayID(), 2u);
        EXPECT_EQ(clock.activeFrameHz(), 60);
        EXPECT_EQ(links->creationCount(), 2u);
        EXPECT_TRUE(links->waitForLiveLinks(1, bound)) << "the first display's link ended";

        clock.stop();
        EXPECT_EQ(links->liveLinkCount(), 0u);
        EXPECT_EQ(clock.activeDisplayID(), std::nullopt);
        clock.stop();
        ASSERT_TRUE(clock.ensureRunning({1500, 10}));
        EXPECT_EQ(links->liveLinkCount(), 1u);
    }
    EXPECT_EQ(links->liveLinkCount(), 0u) << "releasing the clock stops it";
}

TEST(ScrollDisplayClock, FailsForDisplaysThatCannotRunALink) {
    struct Case {
        const char* what;
        bool active, asleep, refusing;
    };
    const Case cases[] = {
        {"inactive display", false, false, false},
        {"asleep display", true, true, false},
        {"link refused", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto events = twoDisplays(c.active, c.asleep);
        auto links = platform::ManualDisplayLinks::make();
        ScrollDisplayClock clock(events, links, [] {});
        ASSERT_TRUE(clock.ensureRunning({10, 10}));
        links->setRefusing(c.refusing);
        EXPECT_FALSE(clock.ensureRunning({1500, 10}));
        EXPECT_EQ(clock.activeDisplayID(), std::nullopt);
        EXPECT_EQ(links->liveLinkCount(), 0u) << "the clock stopped";
    }
    auto none = platform::SimulatedEventSystem::make();
    ScrollDisplayClock clock(none, platform::ManualDisplayLinks::make(), [] {});
    EXPECT_FALSE(clock.ensureRunning({0, 0})) << "no display at all";
}

TEST(ScrollDisplayClock, GivesUpOnALinkThatDoesNotStartWithinAQuarterSecond) {
    auto events = twoDisplays();
    auto links = platform::ManualDisplayLinks::make();
    links->holdCreation(true);
    ScrollDisplayClock clock(events, links, [] {});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.ensureRunning({10, 10}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(links->creationCount(), 1u);
    EXPECT_EQ(clock.activeDisplayID(), std::nullopt);
    // The late thread ends by itself once its link comes.
    links->holdCreation(false);
    EXPECT_TRUE(links->waitForLiveLinks(0, bound));
}

// The smoother paced by display frames: frames drive the ticks, and a link that does not start
// leaves the pacing to the 8 ms timer.
struct LinkedSmoothing {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000 * ms);
    std::shared_ptr<platform::PowerManager> power = platform::PowerManager::make();
    std::shared_ptr<platform::SimulatedEventSystem> events = twoDisplays();
    std::shared_ptr<platform::ManualDisplayLinks> links = platform::ManualDisplayLinks::make();
    std::vector<InputEvent> emitted;
    std::shared_ptr<ScrollSmoother> smoother = ScrollSmoother::make({
        .emit = [this](InputEvent e) { emitted.push_back(std::move(e)); },
        .liveLocation =
            [] {
                return platform::InputEventLocation{10, 10};
            },
        .sensitivity = [] { return 1.0; },
        .queues = queues,
        .power = power,
        .events = events,
        .displayLinks = links,
    });

    InputEvent changedEvent(double dy, int64_t phase = 2) const {
        InputEvent e(platform::InputEventType::scrollWheel);
        e.setIntegerField(InputEventField::scrollWheelIsContinuous, 1);
        e.setIntegerField(InputEventField::scrollWheelScrollPhase, phase);
        e.setIntegerField(InputEventField::scrollWheelPointDeltaAxis1, int64_t(dy));
        e.setTimestamp(queues->clock()->uptimeNanos());
        return e;
    }
    // One display frame, and the tick it queues.
    void frame() {
        links->refresh(1);
        ASSERT_TRUE(waitFor([&] { return queues->pendingTaskCount() > 0; }));
        queues->runUntilIdle();
    }
};

TEST(ScrollSmootherDisplayClock, FramesPaceTheTicksWhileThereIsWork) {
    LinkedSmoothing s;
    EXPECT_EQ(s.smoother->clockKind(), ScrollClockKind::displayLink);
    s.smoother->ingest(s.changedEvent(0, 1));
    s.smoother->ingest(s.changedEvent(300));
    s.queues->runUntilIdle();
    EXPECT_EQ(s.links->liveLinkCount(), 1u);
    EXPECT_EQ(s.power->activeActivities(), std::vector<std::string>{ScrollSmoother::activityReason});
    EXPECT_FALSE(s.queues->nextDeadlineNanos()) << "no timer beside the link";
    const size_t first = s.emitted.size();
    EXPECT_EQ(first, 2u) << "the begin, and the first frame at once";
    s.queues->manualClock()->advance(8 * ms);
    s.frame();
    s.queues->manualClock()->advance(8 * ms);
    s.frame();
    EXPECT_EQ(s.emitted.size(), first + 2);

    InputEvent end(platform::InputEventType::scrollWheel);
    end.setIntegerField(InputEventField::scrollWheelMomentumPhase, 3);
    s.smoother->ingest(end);
    s.queues->runUntilIdle();
    EXPECT_EQ(s.links->liveLinkCount(), 0u);
    EXPECT_TRUE(s.power->activeActivities().empty());
}

TEST(ScrollSmootherDisplayClock, AnEventTicksItselfWhenFramesStallForOneAndAHalfPeriods) {
    LinkedSmoothing s;
    s.smoother->ingest(s.changedEvent(0, 1));
    s.smoother->ingest(s.changedEvent(900));
    s.queues->runUntilIdle();
    const size_t first = s.emitted.size();  // the first tick comes at once
    struct Step {
        uint64_t after;
        size_t ticks;
    };
    // No frame arrives: 5 ms after the last tick is within 1.5 periods of 120 Hz, 13 ms is not.
    for (const auto& step : {Step{5 * ms, 0}, Step{8 * ms, 1}, Step{2 * ms, 0}, Step{11 * ms, 1}}) {
        SCOPED_TRACE(step.after);
        const size_t before = s.emitted.size();
        s.queues->manualClock()->advance(step.after);
        s.smoother->ingest(s.changedEvent(10));
        s.queues->runUntilIdle();
        EXPECT_EQ(s.emitted.size(), before + step.ticks);
    }
    EXPECT_EQ(s.emitted.size(), first + 2);
}

TEST(ScrollSmootherDisplayClock, ALinkThatNeverStartsFallsBackToTheTimer) {
    LinkedSmoothing s;
    s.links->holdCreation(true);
    s.smoother->ingest(s.changedEvent(0, 1));
    s.smoother->ingest(s.changedEvent(300));
    s.queues->runUntilIdle();  // waits out the quarter second
    ASSERT_TRUE(s.queues->nextDeadlineNanos()) << "the 8 ms timer runs";
    const size_t before = s.emitted.size();
    s.queues->advance(16 * ms);
    EXPECT_GE(s.emitted.size(), before + 2);
    s.links->holdCreation(false);
    EXPECT_TRUE(s.links->waitForLiveLinks(0, bound));
}

}  // namespace
