#include <gtest/gtest.h>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;
using namespace arrangement_test;

namespace {

const Rect kMoving{0, 0, 1440, 900};
const Rect kAnchor{0, 0, 1920, 1080};

Point commitMachine(std::vector<Rect> moving, std::vector<Rect> anchor, Point proposed) {
    return ArrangementLayout::committedMachineOffset(moving, anchor, proposed, 100, 24);
}

ArrangementLayout::CommittedOffset commitDisplay(std::vector<Rect> moving, std::vector<Rect> anchor,
                                                 Point proposed) {
    return ArrangementLayout::committedPerDisplayOffset(moving, anchor, proposed, 100, 24);
}

}  // namespace

TEST(ArrangementLayout, FirstRunGoesRightOfEverythingTopsAligned) {
    EXPECT_EQ(ArrangementLayout::firstRunOffset({kMoving}, {kAnchor}), (Point{1920, 0}));
    // Nothing occupied: the moving union's origin lands on the plane's origin.
    EXPECT_EQ(ArrangementLayout::firstRunOffset({Rect{-100, 50, 10, 10}, Rect{0, 0, 10, 10}}, {}),
              (Point{100, 0}));
    EXPECT_EQ(ArrangementLayout::firstRunOffset({}, {kAnchor}), (Point{0, 0}));
    EXPECT_EQ(ArrangementLayout::nextClearOffset(Rect{-100, 50, 10, 10}, {}), (Point{100, -50}));
    EXPECT_EQ(ArrangementLayout::nextClearOffset(Rect{10, 10, 10, 10}, {Rect{0, 5, 10, 10}, Rect{-50, 40, 100, 1}}),
              (Point{40, -5}));
    EXPECT_FALSE(ArrangementLayout::boundingUnion({}).has_value());
    EXPECT_EQ(ArrangementLayout::boundingUnion({Rect{0, 0, 0, 0}, Rect{10, 10, 5, 5}}), (Rect{0, 0, 15, 15}));
}

// A 1440x900 screen docked right of a 1920x1080 one may sit anywhere in y in [-800, 980] (100 points
// shared); aligned edges (0 top, 180 bottom, 90 centre) pull from up to 24 points away.
TEST(ArrangementLayout, CrossAxisKeepsTheLegalRangeAndSnapsWithinTheMagnet) {
    struct Case {
        double proposedY;
        double expectedY;
    };
    const Case cases[] = {
        {1000, 980},  {-900, -800}, {170, 180},  {100, 90},   {40, 40},
        {24, 0},      {24.1, 24.1}, {204, 180},  {204.1, 204.1}, {980, 980},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposedY);
        EXPECT_EQ(commitMachine({kMoving}, {kAnchor}, Point{1930, c.proposedY}), (Point{1920, c.expectedY}));
        if (c.proposedY > -900) {  // far above, the per-display commit prefers the top side instead
            const auto committed = commitDisplay({kMoving}, {kAnchor}, Point{1930, c.proposedY});
            EXPECT_EQ(committed.offset, (Point{1920, c.expectedY}));
            EXPECT_TRUE(committed.legal);
        }
    }
}

TEST(ArrangementLayout, RequiredOverlapNeverExceedsEitherLength) {
    // A moving screen 80 points tall must share all of its height: y in [0, 1000].
    EXPECT_EQ(commitMachine({Rect{0, 0, 300, 80}}, {kAnchor}, Point{1920, -50}), (Point{1920, 0}));
    EXPECT_EQ(commitMachine({Rect{0, 0, 300, 80}}, {kAnchor}, Point{1920, 1050}), (Point{1920, 1000}));
    // A 60-point anchor needs only 60 points: y in [-840, 0].
    const Rect shortAnchor{0, 0, 500, 60};
    EXPECT_EQ(commitMachine({kMoving}, {shortAnchor}, Point{500, 200}), (Point{500, 0}));
    EXPECT_EQ(commitMachine({kMoving}, {shortAnchor}, Point{500, -860}), (Point{500, -840}));
}

TEST(ArrangementLayout, MachineCommitDocksByCentresAndUsesOnlyEdgeDisplays) {
    // Exactly diagonal centres dock side by side.
    EXPECT_EQ(commitMachine({Rect{0, 0, 100, 100}}, {Rect{0, 0, 100, 100}}, Point{100, 100}), (Point{100, 0}));
    // Below the anchor: a horizontal seam.
    EXPECT_EQ(commitMachine({kMoving}, {kAnchor}, Point{300, 1500}), (Point{300, 1080}));
    // Left of the anchor.
    EXPECT_EQ(commitMachine({kMoving}, {kAnchor}, Point{-2000, 30}), (Point{-1440, 30}));
    // Only the moving display on the facing edge counts: the 900-point display allows -800 at most,
    // while the taller display beside it would have allowed -980.
    const std::vector<Rect> twoScreens{Rect{0, 0, 1440, 900}, Rect{1440, 0, 1920, 1080}};
    EXPECT_EQ(commitMachine(twoScreens, {kAnchor}, Point{1930, -1000}), (Point{1920, -800}));
    // Empty lists keep the proposal.
    EXPECT_EQ(commitMachine({}, {kAnchor}, Point{7, 8}), (Point{7, 8}));
    EXPECT_EQ(commitMachine({kMoving}, {}, Point{7, 8}), (Point{7, 8}));
}

TEST(ArrangementLayout, PerDisplayCommitBreaksCostTiesRightLeftBottomTop) {
    struct Case {
        const char* what;
        Rect anchor;
        Point proposed;
        Point expected;
    };
    const Case cases[] = {
        {"all four equal: right", Rect{0, 0, 100, 100}, Point{0, 0}, Point{100, 0}},
        {"left and bottom equal: left", Rect{0, 0, 100, 100}, Point{-10, 10}, Point{-100, 0}},
        {"bottom and top equal: bottom", Rect{0, 0, 1000, 100}, Point{450, 0}, Point{450, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto committed = commitDisplay({Rect{0, 0, 100, 100}}, {c.anchor}, c.proposed);
        EXPECT_EQ(committed.offset, c.expected);
        EXPECT_TRUE(committed.legal);
    }
}

TEST(ArrangementLayout, PerDisplayCommitFallsBackWhenADisplayBeyondTheSeamIsInTheWay) {
    const Rect anchor{0, 0, 1000, 1000};
    const Rect moving{0, 0, 500, 500};
    // Docked at (1000, 200) the moving span is [200, 700]; a far display beyond the line overlapping it
    // by 0.6 point makes the seat illegal, 0.5 point does not.
    const auto blocked = commitDisplay({moving}, {anchor, Rect{3000, 699.4, 100, 100}}, Point{1000, 200});
    EXPECT_FALSE(blocked.legal);
    EXPECT_EQ(blocked.offset, (Point{-500, 200}));  // the machine-level commit of the same arguments

    const auto clear = commitDisplay({moving}, {anchor, Rect{3000, 699.5, 100, 100}}, Point{1000, 200});
    EXPECT_TRUE(clear.legal);
    EXPECT_EQ(clear.offset, (Point{1000, 200}));

    EXPECT_EQ(commitDisplay({}, {anchor}, Point{1, 2}), (ArrangementLayout::CommittedOffset{Point{1, 2}, true}));
}

TEST(ArrangementLayout, LandingSeatIsThePerDisplayCommitWithTheEditorsRules) {
    EXPECT_EQ(ArrangementLayout::landingSeat(kMoving, {}, Point{5, 6}),
              (ArrangementLayout::LandingSeat{Point{5, 6}, true}));
    EXPECT_EQ(ArrangementLayout::landingSeat(kMoving, {kAnchor}, Point{1930, 170}),
              (ArrangementLayout::LandingSeat{Point{1920, 180}, true}));
    const auto blocked =
        ArrangementLayout::landingSeat(Rect{0, 0, 500, 500}, {Rect{0, 0, 1000, 1000}, Rect{3000, 600, 100, 100}},
                                       Point{1000, 200});
    EXPECT_FALSE(blocked.legal);
}

TEST(ArrangementLayout, SeamIsIllegalOnlyForDisplaysBeyondTheLineOverlappingTheSpan) {
    struct Case {
        const char* what;
        Rect display;
        SeamSide side;
        double seamPos;
        bool legal;
    };
    // The moving span along the line is [0, 100] in every case.
    const Case cases[] = {
        {"right: far beyond, overlapping", Rect{5000, 50, 10, 10}, SeamSide::right, 100, false},
        {"right: on the anchor's side", Rect{0, 50, 99, 10}, SeamSide::right, 100, true},
        {"right: beyond within half a point", Rect{99.5, 50, 10, 10}, SeamSide::right, 100, false},
        {"right: beyond, span overlaps 0.5", Rect{200, 99.5, 10, 10}, SeamSide::right, 100, true},
        {"left: beyond", Rect{-500, 0, 10, 10}, SeamSide::left, 0, false},
        {"left: on the anchor's side", Rect{1, 0, 10, 10}, SeamSide::left, 0, true},
        {"top: beyond", Rect{50, -500, 10, 10}, SeamSide::top, 0, false},
        {"top: span misses", Rect{100.5, -500, 10, 10}, SeamSide::top, 0, true},
        {"bottom: beyond", Rect{0, 300, 50, 10}, SeamSide::bottom, 200, false},
        {"bottom: on the anchor's side", Rect{0, 0, 50, 10}, SeamSide::bottom, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrangementLayout::isSeamLegal({c.display}, c.side, c.seamPos, 0, 100), c.legal);
    }
    EXPECT_TRUE(ArrangementLayout::isSeamLegal({}, SeamSide::left, 0, 0, 100));
}
