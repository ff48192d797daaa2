#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshSettle.h"
#include "FerrovelCore/tests/MeshTestSupport.h"
#include "testsupport/Nanoseconds.h"

using namespace mesh_test;

namespace {

using ferrovel::nanoseconds::second;

const MeshScreenSet setA({panelA}), setAB({panelA, panelB}), setABC({panelA, panelB, panelC});
const ScreenSizeMap smallSizes{{panelA, {100, 100}}}, largeSizes{{panelA, {200, 200}}};

}  // namespace

TEST(MeshSettle, SettlesAnObservationThatHeldForTheWindow) {
    MeshSettle settle;
    EXPECT_EQ(settle.window(), 4 * second);
    settle.observe(setA, smallSizes, 0);
    settle.observe(setA, smallSizes, 3 * second);
    EXPECT_EQ(settle.deadline(), 4 * second);
    EXPECT_EQ(settle.tick(4 * second - 1), std::nullopt);
    EXPECT_FALSE(settle.isSettled(setA, smallSizes));
    const auto first = settle.tick(4 * second);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (MeshSettle::Settled{setA, std::nullopt}));
    EXPECT_TRUE(first->membershipChanged());
    EXPECT_TRUE(first->changedMachines().empty());
    EXPECT_TRUE(settle.isSettled(setA, smallSizes));
    EXPECT_EQ(settle.deadline(), std::nullopt);
    EXPECT_EQ(settle.tick(100 * second), std::nullopt);

    // A newer observation restarts the window.
    MeshSettle restarted;
    restarted.observe(setA, smallSizes, 0);
    restarted.observe(setAB, {}, 1 * second);
    EXPECT_EQ(restarted.tick(4 * second), std::nullopt);
    const auto settledB = restarted.tick(5 * second);
    ASSERT_TRUE(settledB);
    EXPECT_EQ(settledB->screens, setAB);
}

TEST(MeshSettle, GoingBackToTheSettledObservationCancelsThePendingOne) {
    MeshSettle settle;
    settle.observe(setA, smallSizes, 0);
    ASSERT_TRUE(settle.tick(4 * second));
    settle.observe(setAB, {}, 5 * second);
    EXPECT_EQ(settle.deadline(), 9 * second);
    EXPECT_FALSE(settle.isSettled(setA, smallSizes));
    settle.observe(setA, smallSizes, 6 * second);
    EXPECT_EQ(settle.deadline(), std::nullopt);
    EXPECT_EQ(settle.tick(20 * second), std::nullopt);
    EXPECT_TRUE(settle.isSettled(setA, smallSizes));

    // A size change alone settles, and changes no machine.
    settle.observe(setA, largeSizes, 30 * second);
    const auto resized = settle.tick(34 * second);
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
    settle.observe(MeshScreenSet({panelA, sid("B", "B2", "2:2:2"), panelC}), {}, 100);
    const auto changed = settle.tick(110);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->changedMachines(), (std::set<MachineID>{MachineID("B")}));
}
