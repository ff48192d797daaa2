/*
 * Checks how a peer machine stays attached to this Mac when displays change. A seam names a
 * display on each side, the side of this Mac's display where the peer lies, and the peer's offset
 * along that edge. Detection reads a seam from virtual origins; replacing the machine or its
 * display topology moves the peer so that the edge is kept, or tiles afresh when no edge can be
 * carried over. Repair applies the same idea to stored offsets, and the last test expresses
 * offsets relative to this Mac. Machine a is this Mac and b the peer in nearly all of the cases.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Arrangement/ArrangementAutoLayout.h"
#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Arrangement/ArrangementWire.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;
using namespace arrangement_test;

namespace {

const MachineID seamA("a");
const MachineID seamB("b");

// The virtual origins must be derived first, because the two moves below leave the parameters
// without dependable contents. Origins and offsets therefore agree in the placement that is
// returned.
LayoutPlacement derivedPlacement(MachineMap machines, OffsetMap offsets) {
    LayoutPlacement p;
    p.virtualOrigins = ArrangementVirtualOrigins::derived(machines, offsets);
    p.machines = std::move(machines);
    p.offsets = std::move(offsets);
    return p;
}

// Detects from the stored virtual origins, not from the offsets, so a result whose origins were
// left stale would show up here.
std::optional<AuthoredSeam> seamOf(const LayoutPlacement& p) {
    return ArrangementLayout::detectAuthoredSeam(seamA, p.machines, p.virtualOrigins);
}

}  // namespace

TEST(AuthoredSeam, DetectionAllowsOnePointOfGapAndNeedsPositiveOverlap) {
    const MachineMap machines =
        machinesOf({mac("a", {screen(1, 0, 0, 1440, 900)}), mac("b", {screen(1, 0, 0, 1920, 1080)})});
    struct Case {
        const char* what;
        Point peer;
        std::optional<AuthoredSeam> expected;
    };
    // The peer's origin is given in the plane, with this Mac's display at (0, 0). The seam offset
    // runs along the shared edge: peer y minus own y for left and right, peer x minus own x for
    // top and bottom. At (-200, 900.5) the gap is 0.5 and the offset -200. At (1440, 900) the
    // rects meet in a corner, the overlap is 0, and there is no seam.
    const Case cases[] = {
        {"touching on the right", Point{1440, 100},
         AuthoredSeam{DisplayID(1), DisplayID(1), SeamSide::right, 100}},
        {"one point apart", Point{1441, 100}, AuthoredSeam{DisplayID(1), DisplayID(1), SeamSide::right, 100}},
        {"1.1 points apart", Point{1441.1, 100}, std::nullopt},
        {"left", Point{-1920, -30}, AuthoredSeam{DisplayID(1), DisplayID(1), SeamSide::left, -30}},
        {"below", Point{-200, 900.5}, AuthoredSeam{DisplayID(1), DisplayID(1), SeamSide::bottom, -200}},
        {"above", Point{300, -1080}, AuthoredSeam{DisplayID(1), DisplayID(1), SeamSide::top, 300}},
        {"corner only", Point{1440, 900}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const VirtualOriginMap origins{{ref("a", 1), Point{0, 0}}, {ref("b", 1), c.peer}};
        EXPECT_EQ(ArrangementLayout::detectAuthoredSeam(seamA, machines, origins), c.expected);
    }
    // Displays without a virtual origin take no part; no peer or no self means no seam.
    EXPECT_EQ(ArrangementLayout::detectAuthoredSeam(seamA, machines, {{ref("a", 1), Point{0, 0}}}),
              std::nullopt);
    EXPECT_EQ(ArrangementLayout::detectAuthoredSeam(seamA, machinesOf({mac("a", {screen(1, 0, 0, 10, 10)})}),
                                                    {{ref("a", 1), Point{0, 0}}}),
              std::nullopt);
    EXPECT_EQ(ArrangementLayout::detectAuthoredSeam(MachineID("z"), machines, {}), std::nullopt);
}

TEST(AuthoredSeam, DetectionPrefersLongerOverlapThenSmallerGapThenSmallerIDs) {
    struct Case {
        const char* what;
        std::vector<Display> self;
        std::vector<Display> peer;
        AuthoredSeam expected;
    };
    // Each case offers two candidate pairs that differ in the rule being tested. In the third, the
    // peer spans y 50 to 400 and shares 50 points with display 1 but 300 with display 2, so
    // display 2 wins with offset 50 - 100 = -50. In the fourth, both overlaps are 100 and the gaps
    // are 1 and 0.5, so the second pair wins despite its larger IDs.
    const Case cases[] = {
        {"equal overlap and gap: smaller local ID",
         {screen(2, 0, 0, 100, 100), screen(1, 0, 200, 100, 100)},
         {screen(5, 100, 0, 100, 100), screen(3, 100, 200, 100, 100)},
         AuthoredSeam{DisplayID(1), DisplayID(3), SeamSide::right, 0}},
        {"equal overlap and gap: smaller peer ID",
         {screen(1, 0, 0, 100, 200)},
         {screen(7, 100, 0, 100, 100), screen(4, 100, 100, 100, 100)},
         AuthoredSeam{DisplayID(1), DisplayID(4), SeamSide::right, 100}},
        {"longer overlap beats a smaller ID",
         {screen(1, 0, 0, 100, 100), screen(2, 0, 100, 100, 300)},
         {screen(1, 100, 50, 100, 350)},
         AuthoredSeam{DisplayID(2), DisplayID(1), SeamSide::right, -50}},
        {"equal overlap: smaller gap beats a smaller ID",
         {screen(1, 0, 0, 100, 100), screen(2, 0, 200, 100, 100)},
         {screen(1, 101, 0, 100, 100), screen(2, 100.5, 200, 100, 100)},
         AuthoredSeam{DisplayID(2), DisplayID(2), SeamSide::right, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MachineMap machines = machinesOf({mac("a", c.self), mac("b", c.peer)});
        VirtualOriginMap origins;
        // Local frames are used directly as plane positions, as if both machines had a zero
        // offset. The case tables above can therefore be read as one picture.
        for (const auto& [id, machine] : machines) {
            for (const auto& d : machine.displays)
                origins[DisplayRef{id, d.id}] = d.frame.origin;
        }
        EXPECT_EQ(ArrangementLayout::detectAuthoredSeam(seamA, machines, origins), c.expected);
    }
}

TEST(AuthoredSeam, ReplacingSelfMachineKeepsEveryPeerTouching) {
    const Machine oldSelf = mac("a", {screen(1, 0, 0, 1440, 900)});
    const Machine peer = mac("b", {screen(1, 0, 0, 1920, 1080)});
    struct Case {
        const char* what;
        Point selfOffset;
        Point peerOffset;
        Machine newSelf;
        Point expected;
    };
    // The peer keeps its position along the edge and is moved across it to the new edge. With this
    // Mac at (100, 100) and 1680 wide, the right edge is at 1780. On the left, the edge at -300
    // minus the peer's width of 1920 gives -2220. If the edge became too short, the peer slides
    // back until one point is shared: 499 on a 500-point height, 799 on an 800-point width.
    const Case cases[] = {
        {"right: flush with the new right edge, same distance below the top", Point{0, 0}, Point{1440, 300},
         mac("a", {screen(1, 0, 0, 1680, 1050)}), Point{1680, 300}},
        {"relative to this Mac's own offset", Point{100, 100}, Point{1540, 400},
         mac("a", {screen(1, 0, 0, 1680, 1050)}), Point{1780, 400}},
        {"right: never less than one point of shared edge", Point{0, 0}, Point{1440, 850},
         mac("a", {screen(1, 0, 0, 1440, 500)}), Point{1440, 499}},
        {"left", Point{0, 0}, Point{-1920, -50}, mac("a", {screen(1, -300, 0, 1740, 900)}),
         Point{-2220, -50}},
        {"below", Point{0, 0}, Point{200, 900}, mac("a", {screen(1, 0, 0, 1440, 1200)}), Point{200, 1200}},
        {"above, slid back onto a narrower screen", Point{0, 0}, Point{1000, -1080},
         mac("a", {screen(1, 0, 0, 800, 600)}), Point{799, -1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LayoutPlacement before =
            derivedPlacement(machinesOf({oldSelf, peer}), {{seamA, c.selfOffset}, {seamB, c.peerOffset}});
        const LayoutPlacement after = ArrangementLayout::replacingSelfMachine(before, seamA, c.newSelf);
        EXPECT_EQ(after.machines.at(seamA), c.newSelf);
        EXPECT_EQ(after.offsets.at(seamB), c.expected);
        // This Mac is the fixed point of the change, so the peer's offset moves and its own does
        // not.
        EXPECT_EQ(after.offsets.at(seamA), c.selfOffset);
        // The virtual origins must be rebuilt from the new machines and offsets. Left as they
        // were, they would still describe the old screen, and seam detection reads them.
        EXPECT_EQ(after.virtualOrigins, ArrangementVirtualOrigins::derived(after.machines, after.offsets));
    }

    // Without a stored machine for this Mac only the machine is stored.
    LayoutPlacement lone;
    // There is no old screen to measure an edge against, so the peer's origin at (5, 5) must come
    // through unchanged and no offsets may be made up.
    lone.machines[seamB] = peer;
    lone.virtualOrigins[ref("b", 1)] = Point{5, 5};
    const auto stored = ArrangementLayout::replacingSelfMachine(lone, seamA, oldSelf);
    EXPECT_EQ(stored.machines.at(seamA), oldSelf);
    EXPECT_EQ(stored.virtualOrigins, lone.virtualOrigins);
    EXPECT_TRUE(stored.offsets.empty());
}

// The user put the peer right of this Mac's external display; unplugging it moves the edge to the main
// display on its left, and the peer follows, flush and at the authored offset.
TEST(AuthoredSeam, SeamSurvivesItsDisplayBeingUnplugged) {
    const Machine before = mac("a", {screen(1, 0, 0, 1440, 900), screen(2, 1440, 0, 1920, 1080)});
    const Machine peer = mac("b", {screen(7, 0, 0, 1280, 800)});
    // 3360 is the right edge of the external display, 1440 + 1920, so the peer starts flush with
    // it. This Mac has no entry in the offsets and counts as (0, 0).
    const LayoutPlacement placement =
        derivedPlacement(machinesOf({before, peer}), {{seamB, Point{3360, 100}}});
    const AuthoredSeam seam{DisplayID(2), DisplayID(7), SeamSide::right, 100};
    ASSERT_EQ(seamOf(placement), seam);

    const Machine after = mac("a", {screen(1, 0, 0, 1440, 900)});
    // The seam is handed in separately because the new machine no longer contains display 2. The
    // old machine in the placement still shows where that display was.
    const LayoutPlacement replaced =
        ArrangementLayout::replacingDisplayTopology(placement, seamA, after, seam);
    EXPECT_EQ(replaced.machines.at(seamA), after);
    EXPECT_EQ(placedRect(replaced, "a", 1), (Rect{0, 0, 1440, 900}));
    // Display 1 takes over the edge: x is its right side, 1440, and y is its top plus the authored
    // offset, 0 + 100.
    EXPECT_EQ(placedRect(replaced, "b", 7), (Rect{1440, 100, 1280, 800}));
    EXPECT_EQ(replaced.offsets.at(seamB), (Point{1440, 100}));
    EXPECT_TRUE(replaced.validated(64, 100000, true));
    // Detection on the result names display 1 where the authored seam named display 2. Side and
    // offset are the same, so the two seams differ in the local display alone.
    EXPECT_EQ(seamOf(replaced), (AuthoredSeam{DisplayID(1), DisplayID(7), SeamSide::right, 100}));
}

TEST(AuthoredSeam, SeamSurvivesResolutionChangesAndNewDisplays) {
    const Machine self = mac("a", {screen(1, 0, 0, 1440, 900)});
    // A peer with two displays side by side moves as one piece.
    const Machine peer = mac("b", {screen(1, 0, 0, 1280, 800), screen(2, 1280, 0, 1000, 700)});
    const LayoutPlacement placement = derivedPlacement(machinesOf({self, peer}), {{seamB, Point{1440, 50}}});
    const AuthoredSeam seam{DisplayID(1), DisplayID(1), SeamSide::right, 50};

    struct Case {
        const char* what;
        Machine newSelf;
        Rect peerMain;
        Rect peerSide;
    };
    // The peer's second display sits 1280 points right of its first, and that distance must
    // survive the move: 1920 + 1280 = 3200 in the first case, 1440 + 1280 = 2720 in the second. A
    // display added on the left does not touch the seam edge, so there the peer stays where it
    // was.
    const Case cases[] = {
        {"the seam display grows", mac("a", {screen(1, 0, 0, 1920, 1080)}), Rect{1920, 50, 1280, 800},
         Rect{3200, 50, 1000, 700}},
        {"a display is added on the far side",
         mac("a", {screen(1, 0, 0, 1440, 900), screen(3, -1920, 0, 1920, 1080)}), Rect{1440, 50, 1280, 800},
         Rect{2720, 50, 1000, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto replaced = ArrangementLayout::replacingDisplayTopology(placement, seamA, c.newSelf, seam);
        // Uses the first display in the list as the expected size, so a new case must list display
        // 1 first.
        EXPECT_EQ(placedRect(replaced, "a", 1),
                  (Rect{0, 0, c.newSelf.displays[0].frame.width, c.newSelf.displays[0].frame.height}));
        EXPECT_EQ(placedRect(replaced, "b", 1), c.peerMain);
        EXPECT_EQ(placedRect(replaced, "b", 2), c.peerSide);
        EXPECT_TRUE(replaced.validated(64, 100000, true));
        // Detecting the seam again gives the one passed in, which means that the display IDs, the
        // side and the offset all held.
        EXPECT_EQ(seamOf(replaced), seam);
    }
    // The added display keeps its local place beside the seam display.
    const auto added = ArrangementLayout::replacingDisplayTopology(placement, seamA, cases[1].newSelf, seam);
    EXPECT_EQ(placedRect(added, "a", 3), (Rect{-1920, 0, 1920, 1080}));
}

TEST(AuthoredSeam, SeatsEveryAuthoredSideFlushAtTheAuthoredOffset) {
    const Machine self = mac("a", {screen(1, 0, 0, 1000, 800)});
    const Machine peer = mac("b", {screen(4, 0, 0, 600, 400)});
    // Start from a placement the seam does not describe (no virtual origins stored: derived ones).
    LayoutPlacement placement;
    placement.machines = machinesOf({self, peer});
    // At (5000, 5000) the peer touches nothing, so its final position can come from the seam but
    // not from the stored offset.
    placement.offsets = {{seamB, Point{5000, 5000}}};
    struct Case {
        SeamSide side;
        double offset;
        Rect expected;
    };
    // Right and left use the offset as y, bottom and top as x. The other coordinate makes the peer
    // flush: own width 1000 on the right, minus the peer's width of 600 on the left, own height
    // 800 below, and minus the peer's height of 400 above.
    const Case cases[] = {
        {SeamSide::right, 30, Rect{1000, 30, 600, 400}},
        {SeamSide::left, -20, Rect{-600, -20, 600, 400}},
        {SeamSide::bottom, 250, Rect{250, 800, 600, 400}},
        {SeamSide::top, -100, Rect{-100, -400, 600, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.side));
        const AuthoredSeam seam{DisplayID(1), DisplayID(4), c.side, c.offset};
        // The machine is replaced by an equal one, so the whole change in the result is due to the
        // seam.
        const auto replaced = ArrangementLayout::replacingDisplayTopology(placement, seamA, self, seam);
        EXPECT_EQ(placedRect(replaced, "b", 4), c.expected);
        EXPECT_EQ(seamOf(replaced), seam);
    }
}

TEST(AuthoredSeam, TopologyChangeFallbacks) {
    const Machine self = mac("a", {screen(1, 0, 0, 1440, 900), screen(2, 1440, 0, 1920, 1080)});
    const Machine peer = mac("b", {screen(4, 0, 0, 1280, 800), screen(6, 1280, 0, 1280, 800)});
    const LayoutPlacement placement = derivedPlacement(machinesOf({self, peer}), {{seamB, Point{3360, 0}}});
    const Machine onlyMain = mac("a", {screen(1, 0, 0, 1440, 900)});

    // No seam, a seam naming a display this Mac never had, or a gone display with no successor on the
    // far side: tiled afresh with the old offsets as hints.
    const auto expectTiled = [&](const LayoutPlacement& result, const Machine& newSelf) {
        MachineMap updated = placement.machines;
        updated[seamA] = newSelf;
        // The whole placement is compared with what the auto layout gives for the updated
        // machines. The test thus fixes which path is taken and leaves the tiled coordinates to
        // the layout.
        EXPECT_EQ(result, ArrangementAutoLayout::placement(
                              updated, ArrangementAutoLayout::tile(updated, placement.offsets)));
    };
    expectTiled(ArrangementLayout::replacingDisplayTopology(placement, seamA, onlyMain, std::nullopt),
                onlyMain);
    expectTiled(ArrangementLayout::replacingDisplayTopology(
                    placement, seamA, onlyMain, AuthoredSeam{DisplayID(9), DisplayID(4), SeamSide::right, 0}),
                onlyMain);
    // The gone display 2 had the peer on its left; no remaining display lies right of it to take over.
    expectTiled(ArrangementLayout::replacingDisplayTopology(
                    placement, seamA, onlyMain, AuthoredSeam{DisplayID(2), DisplayID(4), SeamSide::left, 0}),
                onlyMain);

    // The peer's seam display is gone: the nearest ID stands in (the smaller on ties).
    const auto nearest = ArrangementLayout::replacingDisplayTopology(
        placement, seamA, self, AuthoredSeam{DisplayID(2), DisplayID(5), SeamSide::right, 10});
    // IDs 4 and 6 are both one away from the missing 5, so 4 is used. It sits at the right edge of
    // display 2, 1440 + 1920 = 3360, and 10 points down; display 6 follows at 3360 + 1280 = 4640.
    EXPECT_EQ(placedRect(nearest, "b", 4), (Rect{3360, 10, 1280, 800}));
    EXPECT_EQ(placedRect(nearest, "b", 6), (Rect{4640, 10, 1280, 800}));

    // No peer: the machine is replaced keeping nothing to touch.
    LayoutPlacement alone = derivedPlacement(machinesOf({self}), {});
    // A seam is passed although no machine b exists. The result must equal that of a plain
    // replacement, so the seam is ignored and not treated as an error.
    EXPECT_EQ(ArrangementLayout::replacingDisplayTopology(
                  alone, seamA, onlyMain, AuthoredSeam{DisplayID(1), DisplayID(4), SeamSide::right, 0}),
              ArrangementLayout::replacingSelfMachine(alone, seamA, onlyMain));

    // No stored machine for this Mac: only the machine is stored.
    LayoutPlacement peerOnly = derivedPlacement(machinesOf({peer}), {{seamB, Point{1, 2}}});
    // The peer's offset of (1, 2) must survive as it is, which shows that no tiling runs on this
    // path.
    const auto stored = ArrangementLayout::replacingDisplayTopology(peerOnly, seamA, onlyMain, std::nullopt);
    EXPECT_EQ(stored.machines.at(seamA), onlyMain);
    EXPECT_EQ(stored.offsets, peerOnly.offsets);
    EXPECT_EQ(stored.virtualOrigins, peerOnly.virtualOrigins);
}

TEST(AuthoredSeam, LegacySingleScreenOffsetsAreRepaired) {
    const MachineMap machines =
        machinesOf({mac("a", {screen(1, 0, 0, 1440, 900)}), mac("b", {screen(1, 0, 0, 1920, 1080)})});
    // Flush left of this Mac and 11 points lower: moved right of it, tops aligned.
    const auto repaired =
        ArrangementLayout::repairLegacyOffsets(seamA, machines, {{seamB, Point{-1920, 11}}}, std::nullopt);
    ASSERT_TRUE(repaired.has_value());
    // x is this Mac's width of 1440 and y is its top, so the 11 points of height difference are
    // dropped.
    EXPECT_EQ(repaired->at(seamB), (Point{1440, 0}));
    // Moved level with this Mac's own offset.
    const auto shifted = ArrangementLayout::repairLegacyOffsets(
        seamA, machines, {{seamA, Point{0, 50}}, {seamB, Point{-1920, 80}}}, std::nullopt);
    ASSERT_TRUE(shifted.has_value());
    // The height difference is measured from this Mac's own offset: 80 - 50 = 30 points lower,
    // which is enough for a repair. The peer then goes to (0 + 1440, 50).
    EXPECT_EQ(shifted->at(seamB), (Point{1440, 50}));
    EXPECT_EQ(shifted->at(seamA), (Point{0, 50}));

    struct Case {
        const char* what;
        OffsetMap offsets;
    };
    // Each case misses one condition of the repair. The difference in height must exceed 10
    // points, so 10 itself is left alone. At x = -1930 the peer's right edge is at -10, which
    // leaves a gap of 10. No result means that the caller's offsets stand as they are.
    const Case untouched[] = {
        {"only 10 points lower", {{seamB, Point{-1920, 10}}}},
        {"not flush", {{seamB, Point{-1930, 40}}}},
        {"on the right", {{seamB, Point{1440, 40}}}},
        {"no offset", {}},
    };
    for (const auto& c : untouched) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrangementLayout::repairLegacyOffsets(seamA, machines, c.offsets, std::nullopt),
                  std::nullopt);
    }
    // A Mac with two displays is never a legacy single-screen placement.
    const MachineMap twoScreens =
        machinesOf({mac("a", {screen(1, 0, 0, 1440, 900), screen(2, 0, 900, 100, 100)}),
                    mac("b", {screen(1, 0, 0, 1920, 1080)})});
    EXPECT_EQ(
        ArrangementLayout::repairLegacyOffsets(seamA, twoScreens, {{seamB, Point{-1920, 11}}}, std::nullopt),
        std::nullopt);
    // An ID with no machine in the map gives no repair, even though the offsets would qualify for
    // machine a.
    EXPECT_EQ(ArrangementLayout::repairLegacyOffsets(MachineID("z"), machines, {{seamB, Point{-1920, 11}}},
                                                     std::nullopt),
              std::nullopt);
}

TEST(AuthoredSeam, LegacyOffsetsAreRepairedToTheAuthoredSeam) {
    const MachineMap machines =
        machinesOf({mac("a", {screen(1, 0, 0, 1440, 900)}), mac("b", {screen(1, 0, 0, 1920, 1080)})});
    // With a seam given, its edge decides whether the offsets need a repair, instead of the
    // flush-left pattern tested above.
    const AuthoredSeam seam{DisplayID(1), DisplayID(1), SeamSide::right, 100};

    // Already on that edge, whatever the offset along it.
    EXPECT_EQ(ArrangementLayout::repairLegacyOffsets(seamA, machines, {{seamB, Point{1440, -400}}}, seam),
              std::nullopt);

    // Stored below this Mac: moved back onto the authored edge.
    const auto repaired =
        ArrangementLayout::repairLegacyOffsets(seamA, machines, {{seamB, Point{0, 900}}}, seam);
    ASSERT_TRUE(repaired.has_value());
    // The peer goes to the right edge at 1440, and the seam's own offset of 100 sets y. The stored
    // x of 0 has no influence.
    EXPECT_EQ(repaired->at(seamB), (Point{1440, 100}));
    // The input had no offset for this Mac; the repaired map states the implied (0, 0) explicitly.
    EXPECT_EQ(repaired->at(seamA), (Point{0, 0}));

    // A rebuild that would lie over another display of this Mac is not offered.
    const MachineMap blocked =
        machinesOf({mac("a", {screen(1, 0, 0, 1440, 900), screen(2, 1440, 0, 800, 900)}),
                    mac("b", {screen(1, 0, 0, 1920, 1080)})});
    // The peer would be seated at (1440, 100), but display 2 covers x from 1440 to 2240 and y from
    // 0 to 900, so the rects would overlap.
    EXPECT_EQ(ArrangementLayout::repairLegacyOffsets(seamA, blocked, {{seamB, Point{0, 900}}}, seam),
              std::nullopt);
}

TEST(AuthoredSeam, OffsetsRelativeToThisMac) {
    const MachineMap machines =
        machinesOf({mac("a", {screen(1, 0, 0, 10, 10)}), mac("b", {screen(1, 0, 0, 10, 10)}),
                    mac("c", {screen(1, 0, 0, 10, 10)})});
    LayoutPlacement placement;
    placement.machines = machines;
    placement.offsets = {{seamA, Point{100, -50}}, {seamB, Point{300, 0}}, {MachineID("x"), Point{1, 1}}};
    placement.virtualOrigins = {{ref("b", 1), Point{7, 7}}};

    // Own offset subtracted from the peer's: (300 - 100, 0 + 50) = (200, 50). Machine c has no
    // offset, counts as (0, 0) and gives (-100, 50).
    EXPECT_EQ(ArrangementLayout::selfRelativeOffset(seamB, placement, seamA), (Point{200, 50}));
    EXPECT_EQ(ArrangementLayout::selfRelativeOffset(MachineID("c"), placement, seamA), (Point{-100, 50}));

    const auto normalized = ArrangementLayout::normalizedToSelfOrigin(placement, seamA);
    // The same shift is applied throughout. Machine c gains an entry because it is in the machine
    // map, and x is shifted although it has no machine there: (1 - 100, 1 + 50) = (-99, 51).
    const OffsetMap expected{{seamA, Point{0, 0}},
                             {seamB, Point{200, 50}},
                             {MachineID("c"), Point{-100, 50}},
                             {MachineID("x"), Point{-99, 51}}};
    EXPECT_EQ(normalized.offsets, expected);
    EXPECT_EQ(normalized.machines, placement.machines);
    // The origins are carried over without the shift, so after normalizing they no longer follow
    // from the offsets. Code that needs them to agree has to derive them again.
    EXPECT_EQ(normalized.virtualOrigins, placement.virtualOrigins);

    // With this Mac at (0, 0), or with no entry for it, the placement comes back equal to the
    // input. Here machine c does not gain an entry as it did above.
    placement.offsets[seamA] = Point{0, 0};
    EXPECT_EQ(ArrangementLayout::normalizedToSelfOrigin(placement, seamA), placement);
    placement.offsets.erase(seamA);
    EXPECT_EQ(ArrangementLayout::normalizedToSelfOrigin(placement, seamA), placement);
}
