/*
 * Checks how the editor decides that a Mac's tiles are offline and where a dragged tile lands.
 * Rows built by tile() go into ArrangementSeatLiveness, which gathers the tiles of the dragged
 * tile's Mac, takes the other Macs' rects as anchors and returns one offset for the whole group.
 * One test compares that offset with a direct call to
 * ArrangementLayout::committedPerDisplayOffset, so the two have to keep using the same overlap of
 * 100 and magnet of 24.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/ArrangementEditor/ArrangementSeatLiveness.h"
#include "FerrovelCore/tests/ArrangementEditorTestSupport.h"

using namespace arrangement_editor_test;

namespace {
using Signals = ArrangementSeatLiveness::PeerSignals;
}

TEST(ArrangementSeatLiveness, ShowsAPeerOnlineOnlyWhenDiscoveredOrConnected) {
    struct Case {
        const char* what;
        bool isLocal;
        std::vector<Signals> signals;
        bool offline;
    };
    // The three flags after the ID stand for discovery, a live session and a cached placement, in
    // that order. Either of the first two on a record with the matching ID is enough; C's record
    // does nothing for B, and this Mac ignores the list.
    const Case cases[] = {
        {"this Mac without signals", true, {}, false},
        {"this Mac with a stale record", true, {{"B", false, false, true}}, false},
        {"no record", false, {{"C", true, true, true}}, true},
        {"a cached placement alone", false, {{"B", false, false, true}}, true},
        {"discovery alone", false, {{"B", true, false, false}}, false},
        {"a live session alone", false, {{"B", false, true, false}}, false},
        {"two records, one live", false, {{"B", false, false, true}, {"B", false, true, false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrangementSeatLiveness::isOffline("B", c.isLocal, c.signals), c.offline);
    }
}

TEST(ArrangementSeatLiveness, AnUnknownTileLandsNowhere) {
    const std::vector<ArrangementScreenRow> rows = {tile("a1", "A", {0, 0, 100, 100})};
    // The answer is nullopt rather than a zero offset, so a caller can tell an unknown tile from
    // one that stays in place.
    EXPECT_EQ(ArrangementSeatLiveness::committedDragOffset("zz", rows, Point{5, 5}), std::nullopt);
    EXPECT_EQ(ArrangementSeatLiveness::committedRect("zz", rows, Point{5, 5}), std::nullopt);
    EXPECT_TRUE(ArrangementSeatLiveness::machineRows("zz", rows).empty());
    EXPECT_EQ(ArrangementSeatLiveness::committedDragOffset("a1", {}, Point{5, 5}), std::nullopt);
}

TEST(ArrangementSeatLiveness, DraggingOneTileMovesItsWholeMacAgainstTheOthers) {
    // Mac A has two displays side by side; B sits to the right of them with a gap.
    const std::vector<ArrangementScreenRow> rows = {
        tile("a1", "A", {0, 0, 1000, 800}),
        tile("b1", "B", {2300, 0, 1000, 800}),
        tile("a2", "A", {1000, 0, 1000, 800}),
    };
    // Asking by a2 returns both tiles of A in row order, although B's row stands between them.
    const auto group = ArrangementSeatLiveness::machineRows("a2", rows);
    ASSERT_EQ(group.size(), 2u);
    EXPECT_EQ(group[0].id, "a1");
    EXPECT_EQ(group[1].id, "a2");
    EXPECT_EQ(ArrangementSeatLiveness::otherMachineRects("A", rows),
              (std::vector<Rect>{{2300, 0, 1000, 800}}));

    // Dragged 280 right and 10 down: docked flush against B, pulled level with it by the magnet.
    const Point proposed{280, 10};
    // A spans x from 0 to 2000, so 280 puts its right edge at 2280, 20 short of B at 2300, and
    // docking makes the offset 300. The 10 in y is within the magnet's 24 and becomes 0. The tile
    // dragged is a1, yet a2 is the one that meets B.
    const auto offset = ArrangementSeatLiveness::committedDragOffset("a1", rows, proposed);
    ASSERT_TRUE(offset);
    EXPECT_EQ(*offset, (Point{300, 0}));
    const auto committed = ArrangementLayout::committedPerDisplayOffset({rows[0].rect, rows[2].rect},
                                                                        {rows[1].rect}, proposed, 100, 24);
    EXPECT_EQ(*offset, committed.offset);
    EXPECT_EQ(ArrangementSeatLiveness::committedRect("a2", rows, proposed), (Rect{1300, 0, 1000, 800}));
}

TEST(ArrangementSeatLiveness, LandsRowsGivenInAnyFormAsTheirStandardRects) {
    // The same arrangement with A's second display written with negative sides.
    const std::vector<ArrangementScreenRow> standard = {tile("a1", "A", {0, 0, 1000, 800}),
                                                        tile("a2", "A", {1000, 200, 1000, 800}),
                                                        tile("b1", "B", {2300, 0, 1000, 800})};
    std::vector<ArrangementScreenRow> flipped = standard;
    // Starts at the far corner and runs back: x from 2000 to 1000 and y from 1000 to 200, the same
    // area as {1000, 200, 1000, 800}.
    flipped[1].rect = Rect{2000, 1000, -1000, -800};
    const Point proposed{260, 150};
    EXPECT_EQ(ArrangementSeatLiveness::committedDragOffset("a1", flipped, proposed),
              ArrangementSeatLiveness::committedDragOffset("a1", standard, proposed));
}
