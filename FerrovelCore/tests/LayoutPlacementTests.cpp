#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Geometry/SeamHealth.h"

namespace ferrovel {
static void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
static void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.minX() << ", " << r.minY() << ", " << r.width << ", " << r.height << ")";
}
}  // namespace ferrovel

using namespace ferrovel;

namespace {

Display placedScreen(uint32_t id, double x, double y, double w, double h) {
    return Display{DisplayID(id), Rect{x, y, w, h}, 2.0};
}

Machine placedMac(const char* id, std::vector<Display> displays) {
    return Machine{MachineID(id), std::move(displays)};
}

LayoutPlacement placementFrom(std::vector<Machine> macs, std::map<MachineID, Point> offsets = {},
                              std::map<DisplayRef, Point> virtualOrigins = {}) {
    LayoutPlacement p;
    for (auto& m : macs)
        p.machines[m.id] = m;
    p.offsets = std::move(offsets);
    p.virtualOrigins = std::move(virtualOrigins);
    return p;
}

// Mac "a" with one 1440x900 display at the origin and Mac "b" with one display `gap` points to its right.
LayoutPlacement sideBySideAt(double gap) {
    return placementFrom({placedMac("a", {placedScreen(1, 0, 0, 1440, 900)}),
                          placedMac("b", {placedScreen(1, 0, 0, 1920, 1080)})},
                         {{MachineID("b"), Point{1440 + gap, 0}}});
}

}  // namespace

TEST(LayoutPlacement, VirtualDisplaysAreCanonicalAndPlaced) {
    // A virtual origin wins over the Mac's offset for its display only; Macs without an offset stay put.
    const auto placement = placementFrom(
        {placedMac("b", {placedScreen(7, 0, 0, 100, 100)}),
         placedMac("a", {placedScreen(2, 100, 0, 50, 50), placedScreen(1, 0, 0, 100, 100)})},
        {{MachineID("a"), Point{10, 20}}}, {{DisplayRef{MachineID("a"), DisplayID(2)}, Point{-500, -500}}});
    const std::vector<VirtualDisplay> expected = {
        {MachineID("a"), DisplayID(1), Rect{10, 20, 100, 100}},
        {MachineID("a"), DisplayID(2), Rect{-500, -500, 50, 50}},
        {MachineID("b"), DisplayID(7), Rect{0, 0, 100, 100}},
    };
    EXPECT_EQ(placement.virtualDisplays(), expected);
    EXPECT_EQ(placement.bounds(), (Rect{-500, -500, 610, 620}));
    EXPECT_EQ(LayoutPlacement{}.bounds(), Rect{});
}

TEST(LayoutPlacement, HitTestIsHalfOpenAndCanonical) {
    const auto placement = sideBySideAt(0);
    EXPECT_EQ(placement.hit({1440, 10}), (LayoutPlacement::Hit{MachineID("b"), DisplayID(1)}));
    EXPECT_EQ(placement.hit({1439.5, 10}), (LayoutPlacement::Hit{MachineID("a"), DisplayID(1)}));
    EXPECT_FALSE(placement.hit({100, 950}).has_value());  // below a, left of b

    // Where displays overlap, the earlier one in canonical order wins.
    const auto overlapping = placementFrom({placedMac("z", {placedScreen(1, 0, 0, 100, 100)}),
                                            placedMac("y", {placedScreen(9, 50, 50, 100, 100)})});
    EXPECT_EQ(overlapping.hit({60, 60}), (LayoutPlacement::Hit{MachineID("y"), DisplayID(9)}));
}

TEST(LayoutPlacement, MachineUnionClampKeepsAPointOnOneMac) {
    const auto placement = sideBySideAt(0);
    EXPECT_EQ(placement.machineUnionClamp(MachineID("a"), {100, 100}), (Point{100, 100}));
    EXPECT_EQ(placement.machineUnionClamp(MachineID("a"), {2000, 100}), (Point{nextBelow(1440), 100}));
    EXPECT_EQ(placement.machineUnionClamp(MachineID("b"), {100, 1000}), (Point{1440, 1000}));
    EXPECT_EQ(placement.machineUnionClamp(MachineID("nobody"), {-7, 9000}), (Point{-7, 9000}));
}

TEST(LayoutPlacement, Validation) {
    std::vector<Display> sixtyFive;
    for (uint32_t i = 0; i < 65; ++i)
        sixtyFive.push_back(placedScreen(i + 1, i * 10.0, 0, 10, 10));
    const std::vector<Display> sixtyFour(sixtyFive.begin(), sixtyFive.end() - 1);

    struct Case {
        const char* what;
        LayoutPlacement placement;
        bool withSeam;
        bool withoutSeam;
    };
    const Case cases[] = {
        {"no machines", LayoutPlacement{}, false, false},
        {"machines without displays", placementFrom({placedMac("a", {})}), false, false},
        {"one Mac, one display", placementFrom({placedMac("a", {placedScreen(1, 0, 0, 1440, 900)})}), true,
         true},
        {"touching Macs", sideBySideAt(0), true, true},
        {"1-point gap", sideBySideAt(1), true, true},
        {"2-point gap", sideBySideAt(2), false, true},
        {"overlap by any area", sideBySideAt(-0.5), false, false},
        {"width 0", placementFrom({placedMac("a", {placedScreen(1, 0, 0, 0, 900)})}), false, false},
        {"negative height", placementFrom({placedMac("a", {placedScreen(1, 0, 0, 100, -900)})}), false,
         false},
        {"NaN origin", placementFrom({placedMac("a", {placedScreen(1, NAN, 0, 100, 100)})}), false, false},
        {"infinite width", placementFrom({placedMac("a", {placedScreen(1, 0, 0, INFINITY, 100)})}), false,
         false},
        {"height above 100000", placementFrom({placedMac("a", {placedScreen(1, 0, 0, 100, 100001)})}), false,
         false},
        {"height of exactly 100000", placementFrom({placedMac("a", {placedScreen(1, 0, 0, 100, 100000)})}),
         true, true},
        {"65 displays", placementFrom({placedMac("a", sixtyFive)}), false, false},
        {"64 displays", placementFrom({placedMac("a", sixtyFour)}), true, true},
        {"touching only at a corner",
         placementFrom({placedMac("a", {placedScreen(1, 0, 0, 100, 100)}),
                        placedMac("b", {placedScreen(1, 100, 100, 100, 100)})}),
         false, true},
        {"vertical seam within a point",
         placementFrom({placedMac("a", {placedScreen(1, 0, 0, 100, 100)}),
                        placedMac("b", {placedScreen(1, 50, 101, 100, 100)})}),
         true, true},
        {"three Macs apart (seam rule is for pairs)",
         placementFrom({placedMac("a", {placedScreen(1, 0, 0, 10, 10)}),
                        placedMac("b", {placedScreen(1, 100, 0, 10, 10)}),
                        placedMac("c", {placedScreen(1, 200, 0, 10, 10)})}),
         true, true},
        {"second Mac without displays",
         placementFrom({placedMac("a", {placedScreen(1, 0, 0, 10, 10)}), placedMac("b", {})}), true, true},
        {"seam between second displays of the two Macs",
         placementFrom(
             {placedMac("a", {placedScreen(1, 0, 0, 100, 100), placedScreen(2, 0, 100, 100, 100)}),
              placedMac("b", {placedScreen(1, 500, 0, 100, 100), placedScreen(2, 100.5, 150, 100, 100)})}),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.placement.validated(64, 100000, true), c.withSeam);
        EXPECT_EQ(c.placement.validated(64, 100000, false), c.withoutSeam);
    }
}

TEST(LayoutPlacement, SeamSideTakesTheLongestOverlapLeftRightTopBottomOnTies) {
    const MachineID a("a"), b("b");
    struct Case {
        const char* what;
        std::vector<Display> bDisplays;
        std::optional<SeamSide> expected;
    };
    const Case cases[] = {
        {"right and bottom over 300 each: right",
         {placedScreen(1, 1000, 0, 500, 300), placedScreen(2, 0, 800, 300, 500)},
         SeamSide::right},
        {"bottom longer",
         {placedScreen(1, 1000, 0, 500, 300), placedScreen(2, 0, 800, 301, 500)},
         SeamSide::bottom},
        {"left and top",
         {placedScreen(1, -500, 600, 500, 100), placedScreen(2, 0, -100, 400, 100)},
         SeamSide::top},
        {"within the tolerance", {placedScreen(1, 1002, 0, 500, 800)}, SeamSide::right},
        {"beyond the tolerance", {placedScreen(1, 1002.5, 0, 500, 800)}, std::nullopt},
        {"corner only", {placedScreen(1, 1000, 800, 500, 800)}, std::nullopt},
        {"zero-size facing display ignored", {placedScreen(1, 1000, 0, 0, 800)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto placement =
            placementFrom({placedMac("a", {placedScreen(5, 0, 0, 1000, 800)}), placedMac("b", c.bDisplays)});
        EXPECT_EQ(placement.seamSide(DisplayID(5), a, b, 2.0), c.expected);
    }
    const auto placement = placementFrom({placedMac("a", {placedScreen(5, 0, 0, 1000, 800)}),
                                          placedMac("b", {placedScreen(1, 1000, 0, 10, 10)})});
    EXPECT_FALSE(placement.seamSide(DisplayID(5), a, a, 2.0).has_value());
    EXPECT_FALSE(placement.seamSide(DisplayID(6), a, b, 2.0).has_value());
    EXPECT_EQ(placement.seamSide(DisplayID(1), b, a, 2.0), SeamSide::left);
}

TEST(SeamHealth, Verdicts) {
    const MachineID a("a"), b("b"), c("c");
    const MachinePairSet paired{{a, b}};
    const Rect tall{0, 0, 1920, 1080};
    using V = SeamHealth::Verdict;
    struct Case {
        const char* what;
        Rect left;
        MachineID lm;
        Rect right;
        MachineID rm;
        V expected;
    };
    const Case cases[] = {
        {"short display touching along its whole edge", tall, a, Rect{1920, 500, 100, 80}, b, V::crossable()},
        {"60 points of overlap", tall, a, Rect{1920, 1020, 100, 80}, b, V::overlapTooSmall(60)},
        {"long seam between unpaired Macs", tall, a, Rect{1920, 0, 100, 500}, c, V::notPaired()},
        {"pair order does not matter", tall, b, Rect{1920, 0, 100, 500}, a, V::crossable()},
        {"same Mac is always crossable", tall, c, Rect{1920, 0, 100, 500}, c, V::crossable()},
        {"b left of a", tall, a, Rect{-300, 0, 300.4, 900}, b, V::crossable()},
        {"b below a", tall, a, Rect{0, 1080, 50, 10}, b, V::crossable()},
        {"b above a, too little overlap", tall, a, Rect{1900, -300, 300, 300}, b, V::overlapTooSmall(20)},
        {"half a point apart", tall, a, Rect{1920.5, 0, 100, 500}, b, V::notAdjacent()},
        {"corner only", tall, a, Rect{1920, 1080, 100, 500}, b, V::notAdjacent()},
        {"far apart", tall, a, Rect{5000, 0, 100, 500}, b, V::notAdjacent()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(SeamHealth::verdict(k.left, k.lm, k.right, k.rm, paired, 100), k.expected);
    }
    EXPECT_EQ(SeamHealth::verdict(tall, a, Rect{1920, 1020, 100, 80}, b, paired, 100).kind(),
              V::Kind::overlapTooSmall);
}
