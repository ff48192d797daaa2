#include <gtest/gtest.h>

#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"

using namespace reachability_test;

namespace {

constexpr uint64_t second = 1'000'000'000ull;
const std::string wakeNoted =
    "own wake noted — arming one recovery dial per paired Mac (grace 8s, window 120s)";

}  // namespace

TEST(ReachabilityUpkeepPostWake, ADarkSleepBetweenPassesIsNotedAsAWakeOnce) {
    Rig rig("M");
    rig.upkeep->connectionHealthTick();
    rig.queues.advance(15 * second);
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->ownWakeAt(), std::nullopt);  // 15 s awake: the clocks agree
    EXPECT_TRUE(rig.connectTrace().empty());

    rig.queues.manualClock()->advanceSuspended(600 * second);
    rig.queues.advance(15 * second);
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->ownWakeAt(), rig.upkeep->currentDate());
    EXPECT_EQ(
        rig.connectTrace(),
        (std::vector<std::string>{"clock skew says this Mac slept ~600s — treating it as a wake (macOS posts "
                                  "no didWake for a dark wake)",
                                  wakeNoted}));

    rig.queues.advance(15 * second);
    rig.upkeep->connectionHealthTick();  // the sleep is seen on one pass only
    EXPECT_EQ(rig.connectTrace().size(), 2u);
}

TEST(ReachabilityUpkeepPostWake, AWakeNotedWithin8SecondsOfTheLastIsIgnored) {
    Rig rig("M");
    const double woke = rig.start() + 100;
    rig.upkeep->noteOwnWake(woke);
    rig.upkeep->noteOwnWake(woke + 5);
    EXPECT_EQ(rig.upkeep->ownWakeAt(), woke);
    rig.upkeep->noteOwnWake(woke + 8);
    EXPECT_EQ(rig.upkeep->ownWakeAt(), woke + 8);
    EXPECT_EQ(rig.connectTrace(), (std::vector<std::string>{wakeNoted, wakeNoted}));
}
