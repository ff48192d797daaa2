#include <gtest/gtest.h>

#include "FerrovelCore/Arrangement/ArrangementAutoLayout.h"
#include "FerrovelCore/Arrangement/ArrangementWire.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;
using namespace arrangement_test;

TEST(ArrangementAutoLayout, TilesTwoMainDisplaysByTheirHints) {
    const MachineMap machines =
        machinesOf({mac("a", {screen(1, 0, 0, 1440, 900)}), mac("b", {screen(1, 0, 0, 1440, 900)})});
    struct Case {
        const char* what;
        OffsetMap hints;
        Point second;
    };
    const Case cases[] = {
        {"no hints: coinciding anchors count as horizontal", {}, Point{1440, 0}},
        {"hint far right", {{MachineID("b"), Point{2000, 0}}}, Point{1440, 0}},
        {"hint far below", {{MachineID("b"), Point{0, 2000}}}, Point{0, 900}},
        {"hint to the left", {{MachineID("b"), Point{-3000, 100}}}, Point{-1440, 100}},
        {"the first Mac's hint is not used", {{MachineID("a"), Point{500, 500}}}, Point{1440, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tiled = ArrangementAutoLayout::tile(machines, c.hints);
        ASSERT_EQ(tiled.size(), 2u);
        EXPECT_EQ(tiled.at(ref("a", 1)), (Point{0, 0}));
        EXPECT_EQ(tiled.at(ref("b", 1)), c.second);
    }
    EXPECT_TRUE(ArrangementAutoLayout::tile({}, {}).empty());
    const auto single = ArrangementAutoLayout::tile(machinesOf({mac("a", {screen(3, 0, 0, 800, 600)})}), {});
    EXPECT_EQ(single, (VirtualOriginMap{{ref("a", 3), Point{0, 0}}}));
}

TEST(ArrangementAutoLayout, FallsBackRightOfEverythingWhenEveryDockOverlaps) {
    // Mac "a" has a display on each side of its main one and one below: every dock around each of them
    // collides with another, so "b" goes right of everything, tops aligned.
    const MachineMap machines = machinesOf({
        mac("a", {screen(1, 0, 0, 100, 100), screen(2, 100, 0, 100, 100), screen(3, -100, 0, 100, 100),
                  screen(4, 0, 100, 100, 100), screen(5, 0, -100, 100, 100)}),
        mac("b", {screen(1, 0, 0, 100, 100)}),
    });
    const auto tiled = ArrangementAutoLayout::tile(machines, {{MachineID("b"), Point{0, 0}}});
    // Mac a keeps its own arrangement: its hint is (0, 0) and nothing is in the way.
    EXPECT_EQ(tiled.at(ref("a", 2)), (Point{100, 0}));
    EXPECT_EQ(tiled.at(ref("a", 3)), (Point{-100, 0}));
    EXPECT_EQ(tiled.at(ref("a", 4)), (Point{0, 100}));
    EXPECT_EQ(tiled.at(ref("a", 5)), (Point{0, -100}));
    EXPECT_EQ(tiled.at(ref("b", 1)), (Point{200, -100}));
}

// Displays away from their Mac's local origin: the values are the displays' top-left corners in the
// plane, so each Mac keeps its own arrangement and the result is a sound placement. (Read as offsets,
// the first display would come back as minus its local origin and land on "a"'s main display.)
TEST(ArrangementAutoLayout, SecondaryDisplaysKeepTheirMacsArrangement) {
    const MachineMap machines = machinesOf({
        // The lowest ID of "a" is its external display to the right of the main one.
        mac("a", {screen(5, 0, 0, 1440, 900), screen(2, 1440, 0, 1920, 1080)}),
        mac("b", {screen(1, 0, 0, 1280, 800), screen(3, 1280, 0, 1920, 1200)}),
    });
    const OffsetMap hints{{MachineID("b"), Point{1920, 0}}};
    const auto tiled = ArrangementAutoLayout::tile(machines, hints);

    // The first display anchors the plane at its origin; "a"'s main display sits left of it as it does
    // locally; "b" lands where its hint puts it, its external display right of its main one.
    EXPECT_EQ(tiled.at(ref("a", 2)), (Point{0, 0}));
    EXPECT_EQ(tiled.at(ref("a", 5)), (Point{-1440, 0}));
    EXPECT_EQ(tiled.at(ref("b", 1)), (Point{1920, 0}));
    EXPECT_EQ(tiled.at(ref("b", 3)), (Point{3200, 0}));

    const LayoutPlacement placement = ArrangementAutoLayout::placement(machines, tiled);
    EXPECT_TRUE(placement.validated(64, 100000, true));
    // Offsets come from each Mac's first display in its own order.
    EXPECT_EQ(placement.offsets.at(MachineID("a")), (Point{-1440, 0}));
    EXPECT_EQ(placement.offsets.at(MachineID("b")), (Point{1920, 0}));
    // Every display sits where its Mac's offset puts it: the local arrangements survived.
    EXPECT_EQ(ArrangementVirtualOrigins::derived(machines, placement.offsets), tiled);
}

TEST(ArrangementAutoLayout, PlacementOffsetsComeFromEachMacsFirstDisplay) {
    const MachineMap machines = machinesOf({
        mac("a", {screen(9, 100, 0, 100, 100), screen(1, 0, 0, 100, 100)}),
        mac("b", {screen(1, 0, 0, 100, 100)}),  // first display without an origin
        mac("c", {}),
    });
    const VirtualOriginMap origins{{ref("a", 9), Point{500, 50}}, {ref("a", 1), Point{0, 0}}};
    const auto placement = ArrangementAutoLayout::placement(machines, origins);
    EXPECT_EQ(placement.machines, machines);
    EXPECT_EQ(placement.virtualOrigins, origins);
    EXPECT_EQ(placement.offsets, (OffsetMap{{MachineID("a"), Point{400, 50}}}));
    EXPECT_TRUE(ArrangementAutoLayout::placement(machines, {}).offsets.empty());
}
