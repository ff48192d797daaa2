#include <gtest/gtest.h>

#include "FerrovelCore/Input/HeldReconciler.h"

using namespace ferrovel;
using InputKind = SyntheticInput::Kind;
using Destination = SyntheticInput::Destination;

TEST(HeldReconciler, BoundaryPlanReleasesWhereHeldAndPressesWhereInputGoes) {
    const HeldInputSet held = {HeldInput::modifier(0x20000), HeldInput::key(0), HeldInput::button(1)};
    const std::vector<SyntheticInput> enter = {
        {HeldInput::key(0), InputKind::up, Destination::local},
        {HeldInput::key(0), InputKind::down, Destination::remote},
        {HeldInput::button(1), InputKind::up, Destination::local},
        {HeldInput::button(1), InputKind::down, Destination::remote},
        {HeldInput::modifier(0x20000), InputKind::up, Destination::local},
        {HeldInput::modifier(0x20000), InputKind::down, Destination::remote},
    };
    EXPECT_EQ(HeldReconciler::swallowBoundaryPlan(held, SwallowDirection::enterRemote), enter);

    const auto exit = HeldReconciler::swallowBoundaryPlan(held, SwallowDirection::exitRemote);
    ASSERT_EQ(exit.size(), 6u);
    for (size_t i = 0; i < exit.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exit[i].item, exit[i + 1].item);
        EXPECT_EQ(exit[i], (SyntheticInput{enter[i].item, InputKind::up, Destination::remote}));
        EXPECT_EQ(exit[i + 1], (SyntheticInput{enter[i].item, InputKind::down, Destination::local}));
    }

    EXPECT_TRUE(HeldReconciler::swallowBoundaryPlan({}, SwallowDirection::enterRemote).empty());
    EXPECT_TRUE(HeldReconciler::swallowBoundaryPlan({}, SwallowDirection::exitRemote).empty());
}

TEST(HeldReconciler, PlansNeverLeaveAnInputHeld) {
    // Every input released on one side is pressed on the other, and nothing is pressed twice.
    HeldInputSet held;
    for (uint16_t k : {65535, 0, 12}) held.insert(HeldInput::key(k));
    for (uint8_t b : {2, 0}) held.insert(HeldInput::button(b));
    for (uint64_t m : {0x800000ull, 0x20000ull, 0x8000000000000000ull}) held.insert(HeldInput::modifier(m));
    held.insert(HeldInput::systemDefined(SystemDefinedHeldKey(8, 16, 0x100B00, 0)));
    held.insert(HeldInput::systemDefined(SystemDefinedHeldKey(8, 0, 0x0B00, 0)));
    for (auto direction : {SwallowDirection::enterRemote, SwallowDirection::exitRemote}) {
        const auto plan = HeldReconciler::swallowBoundaryPlan(held, direction);
        ASSERT_EQ(plan.size(), 2 * held.size());
        HeldInputSet seen;
        for (size_t i = 0; i < plan.size(); i += 2) {
            EXPECT_EQ(plan[i].kind, InputKind::up);
            EXPECT_EQ(plan[i + 1].kind, InputKind::down);
            EXPECT_EQ(plan[i].item, plan[i + 1].item);
            EXPECT_NE(plan[i].destination, plan[i + 1].destination);
            EXPECT_TRUE(seen.insert(plan[i].item).second);
            if (i > 0) {
                EXPECT_TRUE(heldInputPlanOrder(plan[i - 2].item, plan[i].item));
            }
        }
    }
    // Keys before buttons before modifiers before system-defined keys, whatever the payloads.
    const auto plan = HeldReconciler::swallowBoundaryPlan(held, SwallowDirection::enterRemote);
    EXPECT_EQ(plan[0].item, HeldInput::key(0));
    EXPECT_EQ(plan[4].item, HeldInput::key(65535));
    EXPECT_EQ(plan[6].item, HeldInput::button(0));
    EXPECT_EQ(plan[10].item, HeldInput::modifier(0x20000));
    EXPECT_EQ(plan[14].item, HeldInput::modifier(0x8000000000000000ull));
    EXPECT_EQ(plan[16].item.kind(), HeldInput::Kind::systemDefined);
    EXPECT_EQ(std::get<HeldInput::SystemDefined>(plan[18].item.value).key.keyType, 16);
}

TEST(HeldReconciler, ReenablePlanReleasesOnlyWhatIsNoLongerDown) {
    const HeldInputSet tracked = {HeldInput::modifier(0x20000), HeldInput::key(0), HeldInput::button(1)};
    const std::vector<SyntheticInput> expected = {
        {HeldInput::button(1), InputKind::up, Destination::local},
        {HeldInput::modifier(0x20000), InputKind::up, Destination::local},
    };
    EXPECT_EQ(HeldReconciler::reenablePlan(tracked, {HeldInput::key(0)}), expected);
    // Physically-down inputs that are not tracked add nothing.
    EXPECT_EQ(HeldReconciler::reenablePlan(tracked, {HeldInput::key(0), HeldInput::key(7), HeldInput::button(4)}),
              expected);
    EXPECT_TRUE(HeldReconciler::reenablePlan({}, {HeldInput::key(0)}).empty());
    EXPECT_TRUE(HeldReconciler::reenablePlan(tracked, tracked).empty());
}

TEST(HeldReconciler, HeldInputsCompareByCaseAndPayload) {
    // Same number in different cases are different inputs.
    EXPECT_NE(HeldInput::key(1), HeldInput::button(1));
    EXPECT_NE(HeldInput::button(1), HeldInput::modifier(1));
    // Two holds of one media key with different release data are one member.
    HeldInputSet set;
    set.insert(HeldInput::systemDefined(SystemDefinedHeldKey(8, 7, 0x70B00, 1)));
    set.insert(HeldInput::systemDefined(SystemDefinedHeldKey(8, 7, 0x70B01, 2)));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(std::get<HeldInput::SystemDefined>(set.begin()->value).key.data2, 1);
    // A system-defined entry physically down under other release data is not stale.
    const HeldInputSet tracked = {HeldInput::systemDefined(SystemDefinedHeldKey(8, 7, 0x70B00, 1))};
    EXPECT_TRUE(
        HeldReconciler::reenablePlan(tracked, {HeldInput::systemDefined(SystemDefinedHeldKey(8, 7, 0, 0))}).empty());
}

TEST(HeldReconciler, ClosureRefHoldsItsValue) {
    auto ref = std::make_shared<const ClosureRef<std::function<int(int)>>>([](int x) { return x + 1; });
    std::shared_ptr<const ClosureRef<std::function<int(int)>>> copy = ref;
    EXPECT_EQ(copy->value(1), 2);
}
