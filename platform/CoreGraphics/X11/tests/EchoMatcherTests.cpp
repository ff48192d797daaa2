#include <gtest/gtest.h>

#include "platform/CoreGraphics/X11/EchoMatcher.h"

using namespace ferrovel::platform;
using Echo = EchoMatcher::Echo;
using Kind = EchoMatcher::Kind;
using Marks = EchoMatcher::Marks;

namespace {
struct Clock {
    uint64_t now = 1'000'000;
};
}  // namespace

TEST(EchoMatcher, GivesEachEchoTheMarksOfTheOldestLiveRecordItMatches) {
    Clock clock;
    EchoMatcher matcher([&] { return clock.now; });
    const Marks first{4242, 0x11}, second{4242, 0x22};
    matcher.record({Kind::keyDown, 38}, first);
    matcher.record({Kind::keyDown, 38}, second);
    matcher.record({Kind::motion, 0, 640, 400}, first);

    struct Case {
        const char* what;
        Echo echo;
        std::optional<Marks> expected;
    };
    const Case cases[] = {
        {"a release is not the press that was posted", {Kind::keyUp, 38}, std::nullopt},
        {"another key is foreign", {Kind::keyDown, 39}, std::nullopt},
        {"the oldest press first", {Kind::keyDown, 38}, first},
        {"then the next", {Kind::keyDown, 38}, second},
        {"each record is used once", {Kind::keyDown, 38}, std::nullopt},
        {"motion elsewhere is foreign", {Kind::motion, 0, 641, 400}, std::nullopt},
        {"motion to the posted target", {Kind::motion, 0, 640, 400}, first},
        {"a button nobody posted", {Kind::buttonDown, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(matcher.match(c.echo), c.expected);
    }
    EXPECT_EQ(matcher.pendingCount(), 0u);
}

TEST(EchoMatcher, RecordsExpireAndTheOldestGoWhenFull) {
    Clock clock;
    EchoMatcher matcher([&] { return clock.now; });
    matcher.record({Kind::buttonDown, 1}, {1, 1});
    clock.now += EchoMatcher::lifetimeNanos - 1;
    matcher.record({Kind::buttonDown, 1}, {2, 2});
    clock.now += 1;  // the first has just expired
    EXPECT_EQ(matcher.match({Kind::buttonDown, 1}), (Marks{2, 2}));

    for (uint32_t i = 0; i <= EchoMatcher::capacity; ++i)
        matcher.record({Kind::keyDown, i}, {static_cast<int64_t>(i), 0});
    EXPECT_EQ(matcher.pendingCount(), EchoMatcher::capacity);
    EXPECT_EQ(matcher.match({Kind::keyDown, 0}), std::nullopt) << "the oldest made room";
    EXPECT_EQ(matcher.match({Kind::keyDown, 1}), (Marks{1, 0}));
    clock.now += EchoMatcher::lifetimeNanos;
    EXPECT_EQ(matcher.match({Kind::keyDown, 2}), std::nullopt);
    EXPECT_EQ(matcher.pendingCount(), 0u);
}
