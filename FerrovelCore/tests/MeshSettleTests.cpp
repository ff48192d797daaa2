#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshSettle.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;

namespace {

constexpr uint64_t s = 1'000'000'000ULL;
const ScreenID a = builtin("A"), b = builtin("B"), c = builtin("C");
const MeshScreenSet setA({a}), setAB({a, b}), setABC({a, b, c});
const ScreenSizeMap small{{a, {100, 100}}}, large{{a, {200, 200}}};

}  // namespace

TEST(MeshSettle, SettlesAnObservationThatHeldForTheWindow) {
    MeshSettle settle;
    EXPECT_EQ(settle.window(), 4 * s);
    settle.observe(setA, small, 0);
    settle.observe(setA, small, 3 * s);
    EXPECT_EQ(settle.deadline(), 4 * s);
    EXPECT_EQ(settle.tick(4 * s - 1), std::nullopt);
    EXPECT_FALSE(settle.isSettled(setA, small));
    const auto first = settle.tick(4 * s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (MeshSettle::Settled{setA, std::nullopt}));
    EXPECT_TRUE(first->membershipChanged());
    EXPECT_TRUE(first->changedMachines().empty());
    EXPECT_TRUE(settle.isSettled(setA, small));
    EXPECT_EQ(settle.deadline(), std::nullopt);
    EXPECT_EQ(settle.tick(100 * s), std::nullopt);

    // A newer observation restarts the window.
    MeshSettle restarted;
    restarted.observe(setA, small, 0);
    restarted.observe(setAB, {}, 1 * s);
    EXPECT_EQ(restarted.tick(4 * s), std::nullopt);
    const auto settledB = restarted.tick(5 * s);
    ASSERT_TRUE(settledB);
    EXPECT_EQ(settledB->screens, setAB);
}

TEST(MeshSettle, GoingBackToTheSettledObservationCancelsThePendingOne) {
    MeshSettle settle;
    settle.observe(setA, small, 0);
    ASSERT_TRUE(settle.tick(4 * s));
    settle.observe(setAB, {}, 5 * s);
    EXPECT_EQ(settle.deadline(), 9 * s);
    EXPECT_FALSE(settle.isSettled(setA, small));
    settle.observe(setA, small, 6 * s);
    EXPECT_EQ(settle.deadline(), std::nullopt);
    EXPECT_EQ(settle.tick(20 * s), std::nullopt);
    EXPECT_TRUE(settle.isSettled(setA, small));

    // A size change alone settles, and changes no machine.
    settle.observe(setA, large, 30 * s);
    const auto resized = settle.tick(34 * s);
    ASSERT_TRUE(resized);
    EXPECT_TRUE(resized->changedMachines().empty());
    EXPECT_FALSE(resized->membershipChanged());
}

TEST(MeshSettle, KnownMacsMissingFromAnObservationAreCarried) {
    MeshSettle settle(10);
    settle.observe(setABC, {}, 0);
    ASSERT_TRUE(settle.tick(10));
    settle.observe(setAB, {}, 20);
    const auto withoutC = settle.tick(30);
    ASSERT_TRUE(withoutC);
    EXPECT_EQ(withoutC->screens, setAB);
    EXPECT_EQ(withoutC->previous, setABC);

    settle.observe(setABC, {}, 40);
    const auto back = settle.tick(50);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->previous, setABC);  // C was carried while missing
    EXPECT_FALSE(back->changedMachines().count(MachineID("C")));
    EXPECT_FALSE(back->membershipChanged());

    settle.observe(setAB, {}, 60);
    ASSERT_TRUE(settle.tick(70));
    settle.forget(MachineID("C"));
    settle.observe(setABC, {}, 80);
    const auto returned = settle.tick(90);
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->previous, setAB);
    EXPECT_TRUE(returned->membershipChanged());

    // A Mac whose screens changed while present is reported.
    settle.observe(MeshScreenSet({a, sid("B", "B2", "2:2:2"), c}), {}, 100);
    const auto changed = settle.tick(110);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->changedMachines(), (std::set<MachineID>{MachineID("B")}));
}
