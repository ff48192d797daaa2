/*
 * Checks that a request for a local copy becomes one Control-C keystroke, and that it becomes
 * nothing where posting is not allowed. The first two tests build a synthesizer over a new
 * simulated event system, ask for a copy, wait until the system is idle and only then read what
 * was delivered. The last one calls the counting fake from two threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FerrovelApp/Support/LocalCopySynthesizer.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"

using namespace ferrovel;
using platform::InputEventField;
using platform::InputEventType;

namespace {

constexpr uint64_t idleBound = 5'000'000'000;

TEST(SystemLocalCopySynthesizer, PostsOneControlCKeystrokeAsAnOrdinaryOne) {
    auto events = platform::SimulatedEventSystem::make();
    SystemLocalCopySynthesizer::make(events, false)->synthesizeCopy();
    // Without this wait the list below could be read before both events have arrived.
    ASSERT_TRUE(events->waitUntilIdle(idleBound));
    const auto posted = events->delivered();
    ASSERT_EQ(posted.size(), 2u);
    const InputEventType types[] = {InputEventType::keyDown, InputEventType::keyUp};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posted[i].type(), types[i]);
        EXPECT_EQ(posted[i].integerField(InputEventField::keyboardKeycode), 8);
        EXPECT_EQ(posted[i].flags(), platform::InputEventFlags::control);
        EXPECT_FALSE(posted[i].hasField(platform::rawValue(InputEventField::sourceUserData)))
            << "no echo mark";
    }
    EXPECT_FALSE(events->keyIsDown(8)) << "nothing left held";
}

TEST(SystemLocalCopySynthesizer, PostsNothingIntoSecureEntryOrUnderATestHost) {
    struct Case {
        const char* what;
        bool secureInput, testHost;
    };
    // Each case turns on one condition alone, so either must be enough to stop the keystroke.
    for (const auto& c : {Case{"secure input", true, false}, Case{"unit-test host", false, true}}) {
        SCOPED_TRACE(c.what);
        auto events = platform::SimulatedEventSystem::make();
        events->setSecureEventInput(c.secureInput);
        SystemLocalCopySynthesizer::make(events, c.testHost)->synthesizeCopy();
        ASSERT_TRUE(events->waitUntilIdle(idleBound));
        EXPECT_TRUE(events->delivered().empty());
    }
}

TEST(FakeLocalCopySynthesizerThreads, CountsEveryCallFromTwoThreads) {
    FakeLocalCopySynthesizer fake;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                fake.synthesizeCopy();
        });
    for (auto& t : threads)
        t.join();
    // 2 threads × 1000 calls; a lost update in the counter would give less, and both threads are
    // joined before it is read.
    EXPECT_EQ(fake.count(), 2000u);
}

}  // namespace
