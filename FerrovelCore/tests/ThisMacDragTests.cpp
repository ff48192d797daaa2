/*
 * Checks the arithmetic that turns a drag of this Mac into an opposite move of the peer, then the
 * snapping, the conversion to 32-bit integers and the rule for when a seat change may be
 * committed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Arrangement/ThisMacDrag.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;

TEST(ThisMacDrag, MovingThisMacMovesThePeerTheOtherWay) {
    EXPECT_FALSE(ThisMacDrag::shouldCommitDrag(0, 0));
    EXPECT_TRUE(ThisMacDrag::shouldCommitDrag(0, -0.5));
    EXPECT_TRUE(ThisMacDrag::shouldCommitDrag(3, 0));
    // The drag is subtracted on both axes: 1440 - 10 = 1430 and 0 - (-20) = 20.
    EXPECT_EQ(ThisMacDrag::inverseShiftedPeerOffset(Point{1440, 0}, 10, -20), (Point{1430, 20}));

    // This Mac (the anchor) dragged 160 points up: the peer moves 160 down and snaps onto the aligned
    // bottom edges 10 points further.
    const std::vector<Rect> peer{Rect{0, 0, 1440, 900}};
    const std::vector<Rect> self{Rect{0, 0, 1920, 1080}};
    const auto snapped = ThisMacDrag::snappedPeerOffset(Point{1920, 10}, 0, -160, peer, self);
    EXPECT_EQ(snapped, (ThisMacDrag::PeerSnapResult{Point{1920, 180}, true}));
    // The offset passed here is already inverted, 10 - (-160) = 170. The peer's bottom is then 170
    // + 900 = 1070 against 1080, so both routes must add the same 10.
    const auto same = ArrangementLayout::committedPerDisplayOffset(peer, self, Point{1920, 170}, 100, 24);
    EXPECT_EQ(snapped.offset, same.offset);
}

TEST(ThisMacDrag, SharesTheWireRuleAndCommitsOnlyOnline) {
    EXPECT_EQ(ThisMacDrag::clampInt32(2147483647.6), 2147483647);
    // A negative fraction goes down, not toward zero. NaN has no integer value and becomes 0,
    // while values out of range stop at the nearest limit.
    EXPECT_EQ(ThisMacDrag::clampInt32(-0.5), -1);
    EXPECT_EQ(ThisMacDrag::clampInt32(std::nan("")), 0);
    EXPECT_EQ(ThisMacDrag::clampInt32(-3e10), INT32_MIN);

    EXPECT_TRUE(ThisMacDrag::screenSeatCommitAllowed(false, MachineID("b"), true, MachineID("c")));
    EXPECT_TRUE(ThisMacDrag::screenSeatCommitAllowed(false, MachineID("b"), false, std::nullopt));
    // Only the first argument differs from the line above, so it alone forbids the commit.
    EXPECT_FALSE(ThisMacDrag::screenSeatCommitAllowed(true, MachineID("b"), false, std::nullopt));
}
