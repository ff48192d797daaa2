/*
 * Checks the conversions between arrangement values in doubles and the integer records sent on the
 * wire, in both directions. Going out, coordinates are rounded and saturated, and lists built from
 * maps get a fixed order. Coming back, records fold into maps where a repeated key overwrites. The
 * last two tests join per-machine offsets with per-display virtual origins and recover the offsets
 * from the origins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelCore/Arrangement/ArrangementWire.h"
#include "FerrovelCore/Geometry/WireNumbers.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;
using namespace arrangement_test;

TEST(ArrangementWire, DisplayGoesOnTheWireInWholePointsAndHundredths) {
    // Halves round away from zero, so 0.5 becomes 1, while -1440.4 becomes -1440.
    EXPECT_EQ(toWire(screen(5, -1440.4, 0.5, 1440, 900, 2.0)), (WireDisplay{5, -1440, 1, 1440, 900, 200}));
    // NaN becomes 0, and values outside the int32 range stop at its ends instead of wrapping.
    EXPECT_EQ(toWire(screen(1, std::nan(""), 3e10, -3e10, 899.5, 1.0)),
              (WireDisplay{1, 0, INT32_MAX, INT32_MIN, 900, 100}));

    const Display back = toDisplay(WireDisplay{7, -1920, 0, 1920, 1080, 125});
    EXPECT_EQ(back, screen(7, -1920, 0, 1920, 1080, 1.25));

    const Machine m = mac("a", {screen(9, 0, 0, 100, 100), screen(3, 100, 0, 50, 50)});
    const auto wire = wireDisplays(m);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].displayID, 9u);  // the Mac's own order, not sorted
    EXPECT_EQ(wire[1].displayID, 3u);
}

TEST(ArrangementWire, ScaleTravelsInSaturatedHundredths) {
    struct Case {
        double scale;
        uint16_t hundredths;
    };
    // The product is rounded, then limited to uint16: 1.125 gives 112.5 and so 113, 0.005 gives
    // 0.5 and so 1, and 700 gives 70000, which stops at 65535. Negative scales and NaN give 0.
    const Case cases[] = {{2.0, 200},   {1.0, 100},    {1.125, 113},         {700, 65535},
                          {-1.0, 0},    {-0.004, 0},   {std::nan(""), 0},    {655.35, 65535},
                          {0.005, 1},   {std::numeric_limits<double>::infinity(), 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(scaleHundredths(c.scale), c.hundredths) << c.scale;
    EXPECT_EQ(scaleFromHundredths(125), 1.25);
    EXPECT_EQ(scaleFromHundredths(200), 2.0);
}

TEST(ArrangementWire, OffsetsListByMachineAndLaterRecordsWin) {
    const OffsetMap offsets{{MachineID("b"), Point{1.5, -2.5}}, {MachineID("a"), Point{std::nan(""), 4e10}}};
    const auto wire = ArrangementOffsets::toWire(offsets);
    const std::vector<WireArrangementOffset> expected{{"a", 0, INT32_MAX}, {"b", 2, -3}};
    EXPECT_EQ(wire, expected);

    const auto map = ArrangementOffsets::toMap({{"a", 1, 2}, {"b", 3, 4}, {"a", -5, 6}});
    const OffsetMap expectedMap{{MachineID("a"), Point{-5, 6}}, {MachineID("b"), Point{3, 4}}};
    EXPECT_EQ(map, expectedMap);
}

TEST(ArrangementWire, VirtualOriginsListByMachineThenUnsignedDisplayID) {
    // 4000000000 does not fit in a signed 32-bit integer. Compared as signed it would turn
    // negative and sort before 2.
    const VirtualOriginMap origins{{ref("b", 1), Point{0, 0}},
                                   {ref("a", 4000000000u), Point{10, 10}},
                                   {ref("a", 2), Point{-0.5, 0.5}}};
    const std::vector<WireDisplayVirtualOrigin> expected{
        {"a", 2, -1, 1}, {"a", 4000000000u, 10, 10}, {"b", 1, 0, 0}};
    EXPECT_EQ(ArrangementVirtualOrigins::toWire(origins), expected);

    const auto map = ArrangementVirtualOrigins::toMap({{"a", 2, 1, 1}, {"a", 3, 5, 5}, {"a", 2, 7, 8}});
    const VirtualOriginMap expectedMap{{ref("a", 2), Point{7, 8}}, {ref("a", 3), Point{5, 5}}};
    EXPECT_EQ(map, expectedMap);
}

TEST(ArrangementWire, DerivedOriginsReadBackAsTheSameOffsets) {
    const MachineMap machines = machinesOf({
        mac("a", {screen(2, 1440, 0, 1920, 1080), screen(1, 0, 0, 1440, 900)}),
        mac("b", {screen(4, 0, 0, 1280, 800)}),
        mac("c", {screen(1, 0, 0, 100, 100)}),  // no offset: (0, 0)
        mac("d", {}),                           // no displays: no offset either way
    });
    const OffsetMap offsets{{MachineID("a"), Point{-10, 20}}, {MachineID("b"), Point{3360, 5}},
                            {MachineID("d"), Point{1, 1}}};
    // An origin is the machine's offset plus the display's local origin: display 2 of a lands at
    // (-10 + 1440, 20 + 0) = (1430, 20).
    const auto origins = ArrangementVirtualOrigins::derived(machines, offsets);
    EXPECT_EQ(origins.at(ref("a", 2)), (Point{1430, 20}));
    EXPECT_EQ(origins.at(ref("a", 1)), (Point{-10, 20}));
    EXPECT_EQ(origins.at(ref("c", 1)), (Point{0, 0}));
    EXPECT_EQ(origins.size(), 4u);

    // The way back is not an exact copy of the input: c gains an explicit (0, 0), and d drops out
    // because it has no display to carry its offset.
    const OffsetMap expected{{MachineID("a"), Point{-10, 20}}, {MachineID("b"), Point{3360, 5}},
                             {MachineID("c"), Point{0, 0}}};
    EXPECT_EQ(ArrangementVirtualOrigins::machineOffsets(machines, origins), expected);
}

TEST(ArrangementWire, MachineOffsetsUseTheLowestIDWithAnOrigin) {
    const MachineMap machines = machinesOf({mac("a", {screen(9, 0, 0, 100, 100), screen(5, 100, 0, 100, 100),
                                                      screen(7, 200, 0, 100, 100)})});
    // Display 5 has no origin; 7 is the lowest ID that has one, although 9 comes first in the Mac's order.
    const VirtualOriginMap origins{{ref("a", 9), Point{0, 0}}, {ref("a", 7), Point{1000, 50}}};
    // Origin minus local position: (1000 - 200, 50 - 0) = (800, 50). Display 9 would have given
    // (0, 0).
    const OffsetMap expected{{MachineID("a"), Point{800, 50}}};
    EXPECT_EQ(ArrangementVirtualOrigins::machineOffsets(machines, origins), expected);
}
