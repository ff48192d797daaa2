#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelApp/PointerSharing/ScrollSmoother.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

using ferrovel::nanoseconds::ms;
constexpr int64_t began = 1, changed = 2, ended = 4;
constexpr int64_t momentumBegin = 1, momentumContinue = 2, momentumEnd = 3;
constexpr uint32_t tagField = 42;  // marks which real event an emitted one was copied from

// A trackpad scroll event: point deltas in pixels, a line per 10 pixels, fixed-point alike.
InputEvent scroll(int64_t phase, int64_t momentum, double dy, double dx, uint64_t timestamp,
                  int64_t tag = 0) {
    InputEvent e(InputEventType::scrollWheel);
    e.setIntegerField(InputEventField::scrollWheelIsContinuous, 1);
    e.setIntegerField(InputEventField::scrollWheelScrollPhase, phase);
    e.setIntegerField(InputEventField::scrollWheelMomentumPhase, momentum);
    e.setIntegerField(InputEventField::scrollWheelPointDeltaAxis1, int64_t(dy));
    e.setIntegerField(InputEventField::scrollWheelPointDeltaAxis2, int64_t(dx));
    e.setIntegerField(InputEventField::scrollWheelDeltaAxis1, int64_t(std::lround(dy / 10)));
    e.setIntegerField(InputEventField::scrollWheelDeltaAxis2, int64_t(std::lround(dx / 10)));
    e.setDoubleField(InputEventField::scrollWheelFixedPtDeltaAxis1, dy / 10);
    e.setDoubleField(InputEventField::scrollWheelFixedPtDeltaAxis2, dx / 10);
    e.setIntegerField(tagField, tag);
    e.setTimestamp(timestamp);
    return e;
}

int64_t momentumOf(const InputEvent& e) {
    return e.integerField(InputEventField::scrollWheelMomentumPhase);
}
int64_t dyOf(const InputEvent& e) {
    return e.integerField(InputEventField::scrollWheelPointDeltaAxis1);
}
int64_t dxOf(const InputEvent& e) {
    return e.integerField(InputEventField::scrollWheelPointDeltaAxis2);
}

// A smoother on manual queues that records what it emits.
struct Smoothing {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000 * ms);
    std::shared_ptr<platform::PowerManager> power = platform::PowerManager::make();
    std::vector<InputEvent> emitted;
    double sensitivity = 1.0;
    std::shared_ptr<ScrollSmoother> smoother;

    explicit Smoothing(std::shared_ptr<platform::EventSystem> events = nullptr,
                       std::shared_ptr<platform::DisplayLinks> links = nullptr) {
        smoother = ScrollSmoother::make({
            .emit = [this](InputEvent e) { emitted.push_back(std::move(e)); },
            .liveLocation =
                [] {
                    return platform::InputEventLocation{100, 200};
                },
            .sensitivity = [this] { return sensitivity; },
            .queues = queues,
            .power = power,
            .events = std::move(events),
            .displayLinks = std::move(links),
        });
    }
    uint64_t now() const { return queues->clock()->uptimeNanos(); }
    // A finger on the trackpad scrolling dy per event, one event a frame, the clock running.
    void fingerScroll(int events, double dy) {
        smoother->ingest(scroll(began, 0, 0, 0, now()));
        for (int i = 0; i < events; ++i) {
            smoother->ingest(scroll(changed, 0, dy, 0, now(), 1));
            queues->advance(8 * ms);
        }
    }
    bool clockStopped() const { return !queues->nextDeadlineNanos() && power->activeActivities().empty(); }
    int64_t sumDy(size_t from = 0) const {
        int64_t sum = 0;
        for (size_t i = from; i < emitted.size(); ++i)
            sum += dyOf(emitted[i]);
        return sum;
    }
};

TEST(ScrollSmoother, ClicksAndGestureBeginsPassAtOnceWithoutStartingTheClock) {
    InputEvent click(InputEventType::scrollWheel);
    click.setIntegerField(InputEventField::scrollWheelDeltaAxis1, -1);
    const InputEvent begin = scroll(began, 0, 0, 0, 5);
    for (const auto& event : {click, begin}) {
        Smoothing s;
        s.smoother->ingest(event);
        ASSERT_EQ(s.emitted.size(), 1u);
        InputEvent expected = event;
        expected.setLocation({100, 200});
        expected.setTimestamp(s.now());
        EXPECT_EQ(s.emitted[0], expected);
        s.queues->runUntilIdle();
        EXPECT_TRUE(s.clockStopped());
    }
}

TEST(ScrollSmoother, EventsCloserThanAFrameCountOneFrameEachForTheFlickBoost) {
    // Three changed events of 10 px, flushed by a momentum end before any frame passes. Each counts
    // at least one frame, so a 2 ms burst is as fast as one at frame pace (boost 1.143 at 10 px a
    // frame), not four times faster (which would reach the 1.68 cap); slower events boost less.
    struct Case {
        const char* what;
        uint64_t spacing;
        double expected;
    };
    const Case cases[] = {
        {"2 ms apart", 2 * ms, 3 * 10 * (1 + 0.25 * 8 / 14)},
        {"one frame apart", 8'333'333, 3 * 10 * (1 + 0.25 * 8 / 14)},
        {"three frames apart", 25 * ms, 10 * (1 + 0.25 * 8 / 14) + 2 * 10 * (1 + 0.25 * (10.0 / 3 - 2) / 14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Smoothing s;
        const uint64_t t0 = s.now();
        s.smoother->ingest(scroll(began, 0, 0, 0, t0));
        for (int i = 0; i < 3; ++i)
            s.smoother->ingest(scroll(changed, 0, 10, 0, t0 + i * c.spacing, 1));
        s.smoother->ingest(scroll(0, momentumEnd, 0, 0, t0 + 3 * c.spacing));
        EXPECT_NEAR(double(s.sumDy()), c.expected, 1.0);
        EXPECT_EQ(momentumOf(s.emitted.back()), momentumEnd);
    }
}

TEST(ScrollSmoother, RealMomentumWithinSixFramesIsPassedOnWithItsOwnBegin) {
    Smoothing s;
    s.fingerScroll(5, 20);
    s.smoother->ingest(scroll(ended, 0, 0, 0, s.now()));
    const size_t afterLift = s.emitted.size();
    s.queues->advance(25 * ms);  // three frames: not yet the fallback
    EXPECT_EQ(s.emitted.size(), afterLift) << "nothing coasts while momentum may still come";

    s.smoother->ingest(scroll(0, momentumBegin, 12, 0, s.now(), 2));
    for (int i = 0; i < 4; ++i) {
        s.queues->advance(8 * ms);
        s.smoother->ingest(scroll(0, momentumContinue, 10, 0, s.now(), 3));
    }
    s.queues->advance(8 * ms);
    s.smoother->ingest(scroll(0, momentumEnd, 0, 0, s.now(), 4));
    s.queues->advance(200 * ms);

    std::vector<int64_t> phases;
    for (size_t i = afterLift; i < s.emitted.size(); ++i)
        phases.push_back(momentumOf(s.emitted[i]));
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), momentumBegin);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), momentumBegin), 1);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), momentumEnd), 1) << "only the real end";
    EXPECT_EQ(s.emitted.back().integerField(tagField), 4);
    EXPECT_EQ(s.emitted[afterLift].integerField(tagField), 2) << "the begin is a copy of the real one";
    for (size_t i = afterLift; i < s.emitted.size(); ++i) {
        EXPECT_EQ(s.emitted[i].integerField(InputEventField::scrollWheelScrollPhase), 0);
        EXPECT_EQ(s.emitted[i].integerField(InputEventField::scrollWheelIsContinuous), 1);
    }
    EXPECT_TRUE(s.clockStopped());
}

TEST(ScrollSmoother, ALiftWithoutMomentumCoastsOnItsOwnAndClosesWithOneEnd) {
    Smoothing s;
    s.fingerScroll(5, 20);
    const uint64_t lift = s.now();
    s.smoother->ingest(scroll(ended, 0, 0, 0, lift));
    const size_t afterLift = s.emitted.size();
    ASSERT_EQ(s.emitted.back().integerField(InputEventField::scrollWheelScrollPhase), ended);

    while (s.emitted.size() == afterLift && s.now() < lift + 100 * ms)
        s.queues->advance(8 * ms);
    ASSERT_GT(s.emitted.size(), afterLift);
    const InputEvent& begin = s.emitted[afterLift];
    EXPECT_EQ(momentumOf(begin), momentumBegin);
    // Six frames of 8.3 ms, counted from the tick before the lift at the earliest.
    EXPECT_GE(begin.timestamp(), lift + 42 * ms);
    EXPECT_LE(begin.timestamp(), lift + 60 * ms);
    EXPECT_EQ(s.power->activeActivities(), std::vector<std::string>{ScrollSmoother::activityReason});

    s.queues->advance(1'000 * ms);
    std::vector<int64_t> coast;
    size_t ends = 0;
    for (size_t i = afterLift; i < s.emitted.size(); ++i) {
        const auto& e = s.emitted[i];
        EXPECT_EQ(e.integerField(InputEventField::scrollWheelScrollPhase), 0);
        if (momentumOf(e) == momentumEnd)
            ++ends;
        else
            coast.push_back(dyOf(e));
    }
    EXPECT_EQ(ends, 1u);
    const InputEvent& end = s.emitted.back();
    EXPECT_EQ(momentumOf(end), momentumEnd);
    EXPECT_EQ(dyOf(end), 0);
    EXPECT_EQ(end.integerField(InputEventField::scrollWheelDeltaAxis1), 0);
    EXPECT_EQ(end.doubleField(InputEventField::scrollWheelFixedPtDeltaAxis1), 0);
    // Coasting decays by 0.95 a frame (8 ticks of 0.96 frames: about 0.67), never by the finger's 0.85.
    ASSERT_GE(coast.size(), 10u);
    EXPECT_GT(coast[1], 0);
    const double ratio = double(coast[9]) / double(coast[1]);
    EXPECT_GT(ratio, 0.58);
    EXPECT_LT(ratio, 0.78);

    // Idle: no timer, no activity, nothing more.
    EXPECT_TRUE(s.clockStopped());
    const size_t total = s.emitted.size();
    s.queues->advance(500 * ms);
    EXPECT_EQ(s.emitted.size(), total);
}

TEST(ScrollSmoother, ResetWhileCoastingStopsAtOnce) {
    Smoothing s;
    s.fingerScroll(5, 20);
    s.smoother->ingest(scroll(ended, 0, 0, 0, s.now()));
    const size_t afterLift = s.emitted.size();
    while (s.emitted.size() < afterLift + 3)
        s.queues->advance(8 * ms);
    s.smoother->reset();
    EXPECT_TRUE(s.clockStopped());
    const size_t total = s.emitted.size();
    s.queues->advance(500 * ms);
    EXPECT_EQ(s.emitted.size(), total);
    EXPECT_FALSE(std::any_of(s.emitted.begin() + afterLift, s.emitted.end(),
                             [](const InputEvent& e) { return momentumOf(e) == momentumEnd; }));
}

TEST(ScrollSmoother, SensitivityScalesASlowScroll) {
    // 1.6 px an event is below the boost's floor, so only the sensitivity changes the total.
    for (const auto& [sensitivity, expected] : {std::pair{1.0, 16}, std::pair{0.5, 8}}) {
        SCOPED_TRACE(sensitivity);
        Smoothing s;
        s.sensitivity = sensitivity;
        const uint64_t t0 = s.now();
        s.smoother->ingest(scroll(began, 0, 0, 0, t0));
        for (int i = 0; i < 10; ++i) {
            InputEvent e = scroll(changed, 0, 0, 0, t0 + i * 2 * ms, 1);
            e.setDoubleField(InputEventField::scrollWheelPointDeltaAxis1, 1.6);
            s.smoother->ingest(e);
        }
        s.smoother->ingest(scroll(0, momentumEnd, 0, 0, t0 + 30 * ms));
        EXPECT_NEAR(double(s.sumDy()), expected, 1.0);
    }
}

TEST(ScrollSmoother, SensitivityReaderClampsTheSetting) {
    struct Case {
        const char* what;
        std::optional<platform::DefaultsValue> stored;
        double expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, 1.1},
        {"zero", platform::DefaultsValue(0.0), 1.1},
        {"not finite", platform::DefaultsValue(std::numeric_limits<double>::quiet_NaN()), 1.1},
        {"below", platform::DefaultsValue(0.2), 0.5},
        {"above", platform::DefaultsValue(int64_t{2}), 1.5},
        {"within", platform::DefaultsValue(0.8), 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
        if (c.stored)
            defaults->set(ScrollSmoother::sensitivityKey, *c.stored);
        EXPECT_DOUBLE_EQ(ScrollSmoother::sensitivityReader(defaults)(), c.expected);
    }
}

TEST(ScrollSmoother, EventsAreBuiltFromTheTemplateOfTheirAxis) {
    const InputEvent vertical = scroll(changed, 0, 10, 0, 1, 7);
    const InputEvent horizontal = scroll(changed, 0, 0, -20, 1, 8);
    InputEvent flat = scroll(changed, 0, 0, 0, 1, 9);  // no point delta to scale by
    flat.setIntegerField(InputEventField::scrollWheelDeltaAxis1, 3);
    struct Case {
        const char* what;
        int64_t dx, dy;
        std::optional<InputEvent> templateX, templateY;
        std::optional<int64_t> tag;  // none: nothing built
    };
    const Case cases[] = {
        {"horizontal only, no vertical template", -5, 0, horizontal, std::nullopt, 8},
        {"horizontal only, both templates", -5, 0, horizontal, vertical, 8},
        {"vertical output without a vertical template", 0, 4, horizontal, std::nullopt, std::nullopt},
        {"vertical template without a point delta", 0, 4, std::nullopt, flat, std::nullopt},
        {"no template", 3, 3, std::nullopt, std::nullopt, std::nullopt},
        {"nothing to emit", 0, 0, horizontal, vertical, std::nullopt},
        {"both axes", -5, 5, horizontal, vertical, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto built = ScrollSmoother::buildEvent(c.dx, c.dy, c.templateX, c.templateY, 0, false);
        ASSERT_EQ(built.has_value(), c.tag.has_value());
        if (!built)
            continue;
        EXPECT_EQ(built->integerField(tagField), *c.tag);
        EXPECT_EQ(dxOf(*built), c.dx);
        EXPECT_EQ(dyOf(*built), c.dy);
    }

    // Line and fixed-point deltas scale with the point delta; momentum marks the phases.
    const auto scaled = ScrollSmoother::buildEvent(-5, 5, horizontal, vertical, momentumContinue, true);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->integerField(InputEventField::scrollWheelDeltaAxis1), 1);  // half a line, away from 0
    EXPECT_DOUBLE_EQ(scaled->doubleField(InputEventField::scrollWheelFixedPtDeltaAxis1), 0.5);
    EXPECT_EQ(scaled->integerField(InputEventField::scrollWheelDeltaAxis2), -1);  // a quarter of -2 lines
    EXPECT_DOUBLE_EQ(scaled->doubleField(InputEventField::scrollWheelFixedPtDeltaAxis2), -0.5);
    EXPECT_EQ(momentumOf(*scaled), momentumContinue);
    EXPECT_EQ(scaled->integerField(InputEventField::scrollWheelScrollPhase), 0);
    EXPECT_EQ(scaled->integerField(InputEventField::scrollWheelIsContinuous), 1);

    // With nothing to emit only a momentum begin is built, all deltas zero.
    const auto bare = ScrollSmoother::buildEvent(0, 0, horizontal, vertical, momentumBegin, true);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->integerField(tagField), 7);
    EXPECT_EQ(dyOf(*bare), 0);
    EXPECT_EQ(bare->integerField(InputEventField::scrollWheelDeltaAxis1), 0);
    EXPECT_EQ(momentumOf(*bare), momentumBegin);
    EXPECT_FALSE(ScrollSmoother::buildEvent(0, 0, horizontal, vertical, momentumContinue, true));
}

TEST(ScrollSmoother, AHorizontalScrollIsEmittedFromHorizontalEvents) {
    Smoothing s;
    s.smoother->ingest(scroll(began, 0, 0, 0, s.now()));
    for (int i = 0; i < 4; ++i) {
        s.smoother->ingest(scroll(changed, 0, 0, -15, s.now(), 10 + i));
        s.queues->advance(8 * ms);
    }
    s.smoother->ingest(scroll(0, momentumEnd, 0, 0, s.now(), 99));
    int64_t sum = 0;
    for (size_t i = 1; i + 1 < s.emitted.size(); ++i) {
        EXPECT_EQ(dyOf(s.emitted[i]), 0);
        EXPECT_GE(s.emitted[i].integerField(tagField), 10);
        sum += dxOf(s.emitted[i]);
    }
    EXPECT_LT(sum, -60);  // the 60 px and their boost, in whole pixels
}

}  // namespace
