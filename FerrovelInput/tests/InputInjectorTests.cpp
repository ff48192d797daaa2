#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/Injection/InputInjector.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/tests/TestSupport.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

struct CountingDeclarer : UserActivityDeclaring {
    int count = 0;
    void declareUserActivity() override { ++count; }
};

struct Fixture {
    std::shared_ptr<InertEventPoster> poster = std::make_shared<InertEventPoster>();
    std::shared_ptr<CountingDeclarer> declarer = std::make_shared<CountingDeclarer>();
    uint64_t now = 0;
    InputInjector injector{poster, declarer, [this] { return now; }};
};

constexpr uint64_t ms = 1'000'000;

}  // namespace

TEST(InputInjector, ThrottlesUserActivityToOncePerSecond) {
    struct Step {
        const char* what;
        uint64_t atMs;
        bool wake;  // declareRemoteWakeIntent instead of an injection
        int expectedCount;
    };
    const Step steps[] = {
        {"first injection declares", 1000, false, 1},
        {"300 ms later does not", 1300, false, 1},
        {"1.2 s after the first declares again", 2200, false, 2},
        {"wake intent 10 ms later declares at once", 2210, true, 3},
        {"the window restarted at the wake intent", 3000, false, 3},
        {"a second after the wake intent", 3210, false, 4},
        {"a clock stepping backwards declares at once", 500, false, 5},
    };
    Fixture f;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        f.now = step.atMs * ms;
        if (step.wake)
            f.injector.declareRemoteWakeIntent();
        else
            f.injector.inject(support::moveEvent(1, 1), Rect(0, 0, 100, 100));
        EXPECT_EQ(f.declarer->count, step.expectedCount);
    }
}

TEST(InputInjector, TagsClampsAndPostsInOrder) {
    Fixture f;
    const DisplayUnion displays(std::vector<Rect>{Rect(0, 0, 100, 100), Rect(100, 0, 50, 50)});
    f.injector.inject(support::moveEvent(500, 20), displays);
    f.injector.inject(support::keyEvent(InputEventType::keyDown, 4), displays);
    ASSERT_EQ(f.poster->posted().size(), 2u);
    const auto& moved = f.poster->posted()[0];
    const Point expected = displays.clamping(Point{500, 20});
    EXPECT_EQ(moved.location(), (platform::InputEventLocation{expected.x, expected.y}));
    EXPECT_LT(moved.location().x, 150);
    for (const auto& e : f.poster->posted()) {
        EXPECT_EQ(e.integerField(InputEventField::sourceUnixProcessID), getpid());
        EXPECT_EQ(e.integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
        EXPECT_GT(e.timestamp(), 0u);
    }
    EXPECT_EQ(f.poster->posted()[1].type(), InputEventType::keyDown);
}

TEST(InputInjector, EncodedEventsAreDecodedAndBadOnesRefused) {
    Fixture f;
    const Bytes good = EventCodec::encode(support::keyEvent(InputEventType::keyUp, 12));
    f.injector.inject(ByteView(good), Rect(0, 0, 10, 10));
    ASSERT_EQ(f.poster->posted().size(), 1u);
    EXPECT_EQ(f.poster->posted()[0].integerField(InputEventField::keyboardKeycode), 12);

    Bytes wrongVersion = good;
    wrongVersion[0] = 5;
    f.now = 5000 * ms;
    try {
        f.injector.inject(ByteView(wrongVersion), Rect(0, 0, 10, 10));
        FAIL() << "expected decodeFailed";
    } catch (const InjectorError& e) {
        EXPECT_EQ(e, InjectorError::decodeFailed());
    }
    EXPECT_EQ(f.poster->posted().size(), 1u);
    EXPECT_EQ(f.declarer->count, 1);
}

TEST(InputInjector, CGPosterPostsThroughTheEventSystemOnItsQueue) {
    auto system = platform::SimulatedEventSystem::make();
    platform::ManualDispatchQueueFactory queues;
    auto poster = std::make_shared<CGPoster>(queues, system);
    EXPECT_EQ(poster->queue()->label(), "app.ferrovel.input.inject");
    InputInjector injector(poster, std::make_shared<CountingDeclarer>(), [] { return 0; });
    for (uint16_t k = 0; k < 5; ++k)
        injector.inject(support::keyEvent(InputEventType::keyDown, k), Rect(0, 0, 1, 1));
    ASSERT_TRUE(system->waitUntilIdle(5'000'000'000));
    const auto delivered = system->delivered();
    ASSERT_EQ(delivered.size(), 5u);
    for (uint16_t k = 0; k < 5; ++k) {
        EXPECT_EQ(delivered[k].integerField(InputEventField::keyboardKeycode), k);
        EXPECT_EQ(delivered[k].integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
    }
}

// A capture thread can still post while the program ends, after its queues' threads have shut down:
// the event is dropped there, never thrown at the thread. A post from the poster's own queue is a
// programming error and still reaches the caller.
TEST(InputInjector, CGPosterDropsWhatIsPostedOnceItsQueuesShutDown) {
    auto system = platform::SimulatedEventSystem::make();
    platform::LiveDispatchQueueFactory queues(1);
    auto poster = std::make_shared<CGPoster>(queues, system);
    std::optional<bool> selfSyncRefused;
    poster->queue()->sync([&] {
        try {
            poster->post(support::keyEvent(InputEventType::keyDown, 1));
            selfSyncRefused = false;
        } catch (const platform::DispatchStopped&) {
            selfSyncRefused = false;
        } catch (const platform::DispatchError&) {
            selfSyncRefused = true;
        }
    });
    EXPECT_EQ(selfSyncRefused, std::optional<bool>(true)) << "a post from the poster's own queue";
    poster->post(support::keyEvent(InputEventType::keyDown, 2));
    queues.shutDown();
    EXPECT_NO_THROW(poster->post(support::keyEvent(InputEventType::keyDown, 3)));
    ASSERT_TRUE(system->waitUntilIdle(5'000'000'000));
    const auto delivered = system->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].integerField(InputEventField::keyboardKeycode), 2);
}

TEST(InputInjector, DeclarerReusesItsAssertionAndForgetsItOnFailure) {
    auto power = platform::PowerManager::make();
    IOPMUserActivityDeclarer declarer(power);
    declarer.declareUserActivity();
    const uint32_t id = declarer.assertionID();
    EXPECT_NE(id, 0u);
    declarer.declareUserActivity();
    EXPECT_EQ(declarer.assertionID(), id);
    power->setRefuseDeclarations(true);
    declarer.declareUserActivity();
    EXPECT_EQ(declarer.assertionID(), 0u);
    const auto declarations = power->declarations();
    ASSERT_EQ(declarations.size(), 2u);
    EXPECT_EQ(declarations[0].assertionName, "Ferrovel remote input");
    EXPECT_EQ(declarations[0].type, platform::UserActivityType::local);
}

TEST(LatencyStats, NearestRankPercentiles) {
    LatencyStats empty;
    EXPECT_EQ(empty.p50(), 0u);
    EXPECT_EQ(empty.p99(), 0u);
    LatencyStats three;
    for (uint64_t s : {5, 1, 3})
        three.record(s);
    EXPECT_EQ(three.count(), 3u);
    EXPECT_EQ(three.p50(), 3u);
    EXPECT_EQ(three.p99(), 5u);
    LatencyStats four;
    for (uint64_t s : {40, 10, 30, 20})
        four.record(s);
    EXPECT_EQ(four.p50(), 30u);  // the third smallest
}
