/*
 * Exercises two independent parts of the power manager: user activity declarations, which hand
 * back an ID through a reference, and named activities, which run from begin to end.
 */
#include <gtest/gtest.h>

#include "platform/IOKit/PowerManager.h"

using namespace ferrovel::platform;

TEST(PowerManager, DeclarationsReuseTheirAssertionAndRefusalsLeaveTheIDAlone) {
    auto power = PowerManager::make();
    uint32_t id = 0;
    ASSERT_TRUE(power->declareUserActivity("Ferrovel remote input", UserActivityType::local, id));
    const uint32_t first = id;
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(power->declareUserActivity("Ferrovel remote input", UserActivityType::local, id));
    EXPECT_EQ(id, first);
    power->setRefuseDeclarations(true);
    // A refused call must leave the caller's ID as it was, so that a later declaration can still
    // reuse it; the count of 2 below shows that refusals are not recorded.
    EXPECT_FALSE(power->declareUserActivity("Ferrovel remote input", UserActivityType::local, id));
    EXPECT_EQ(id, first);
    EXPECT_EQ(power->declarations().size(), 2u);
}

TEST(PowerManager, ActivitiesLastUntilEnded) {
    auto power = PowerManager::make();
    const auto a = power->beginActivity(ProcessActivityOptions::latencyCritical, "Ferrovel input capture");
    const auto b = power->beginActivity(0, "other");
    EXPECT_EQ(power->activeActivities(), (std::vector<std::string>{"Ferrovel input capture", "other"}));
    EXPECT_EQ(power->activityOptions(a), ProcessActivityOptions::latencyCritical);
    power->endActivity(a);
    // Ending the same token twice must not disturb the other running activity.
    power->endActivity(a);
    EXPECT_EQ(power->activeActivities(), std::vector<std::string>{"other"});
    power->endActivity(b);
    EXPECT_TRUE(power->activeActivities().empty());
}
