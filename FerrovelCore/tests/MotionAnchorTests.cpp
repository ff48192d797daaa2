#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelCore/Input/MotionAnchor.h"

using namespace ferrovel;
using Resolved = MotionAnchor::Resolved;

namespace {

const Rect anchorScreen{0, 0, 200, 200};
const DisplayUnion anchorBounds{anchorScreen};
const double belowEdge = std::nextafter(200.0, 0.0);

}  // namespace

TEST(MotionAnchor, CumulativeSumsBecomePositions) {
    MotionAnchor anchor;
    EXPECT_FALSE(anchor.current().has_value());
    int seedCalls = 0;
    auto seedAt = [&] {
        ++seedCalls;
        return Point{100, 100};
    };
    EXPECT_EQ(anchor.resolveCumulative(1, 512, -256, anchorBounds, seedAt), (Resolved{{102, 99}, 2, -1}));
    EXPECT_EQ(seedCalls, 1);
    // The same sums again bring nothing new and leave the anchor where it is.
    const MotionAnchor before = anchor;
    EXPECT_EQ(anchor.resolveCumulative(1, 512, -256, anchorBounds, seedAt), (Resolved{{102, 99}, 0, 0}));
    EXPECT_EQ(anchor, before);
    EXPECT_EQ(anchor.resolveCumulative(1, 768, -256, anchorBounds, seedAt), (Resolved{{103, 99}, 1, 0}));
    // A new epoch anchors at the current position and starts its sums at zero.
    EXPECT_EQ(anchor.resolveCumulative(2, 256, 0, anchorBounds, seedAt), (Resolved{{104, 99}, 1, 0}));
    EXPECT_EQ(anchor.anchorX, 103);
    EXPECT_EQ(anchor.epoch, 2u);
    // Epochs need not increase: a lower number is just another epoch.
    EXPECT_EQ(anchor.resolveCumulative(1, 256, 256, anchorBounds, seedAt), (Resolved{{105, 100}, 1, 1}));
    EXPECT_EQ(anchor.anchorX, 104);
    EXPECT_EQ(seedCalls, 1);
    EXPECT_EQ(anchor.current(), (Point{105, 100}));
}

TEST(MotionAnchor, ClampingMovesTheAnchorSoMotionBackTakesEffectAtOnce) {
    MotionAnchor anchor;
    anchor.seed({199, 50});
    anchor.resolveCumulative(3, 0, 0, anchorBounds, [] { return Point{}; });
    ASSERT_EQ(anchor.cumAtAnchorDX, 0);
    const Resolved pushed = anchor.resolveCumulative(3, 2560, 0, anchorBounds, [] { return Point{}; });
    EXPECT_EQ(pushed, (Resolved{{belowEdge, 50}, 1, 0}));
    EXPECT_EQ(anchor.anchorX, belowEdge);
    EXPECT_EQ(anchor.cumAtAnchorDX, 2560);
    EXPECT_EQ(anchor.anchorY, 50);  // the other axis keeps its anchor
    EXPECT_EQ(anchor.cumAtAnchorDY, 0);
    const Resolved back = anchor.resolveCumulative(3, 2304, 0, anchorBounds, [] { return Point{}; });
    EXPECT_EQ(back.point.x, belowEdge - 1);
    EXPECT_EQ(back.dx, -1);
}

TEST(MotionAnchor, FractionalTargetsRoundTheirDeltas) {
    MotionAnchor anchor;
    anchor.seed({10, 10});
    EXPECT_EQ(anchor.resolveCumulative(1, 128, 0, anchorBounds, [] { return Point{}; }),
              (Resolved{{10.5, 10}, 1, 0}));
    EXPECT_EQ(anchor.resolveCumulative(1, 64, 0, anchorBounds, [] { return Point{}; }),
              (Resolved{{10.25, 10}, 0, 0}));
}

TEST(MotionAnchor, ClickFenceCatchesUpOnlyWithinTheEpoch) {
    MotionAnchor anchor;
    anchor.seed({50, 50});
    anchor.resolveCumulative(4, 0, 0, anchorBounds, [] { return Point{}; });
    // Sums equal to those at the anchor: hold.
    EXPECT_EQ(anchor.clickFence(4, 0, 0, anchorBounds, [] { return Point{}; }), (Resolved{{50, 50}, 0, 0}));
    // Other sums of the current epoch: exactly what resolving gives.
    MotionAnchor twin = anchor;
    const Resolved expected = twin.resolveCumulative(4, 1024, 512, anchorBounds, [] { return Point{}; });
    EXPECT_EQ(anchor.clickFence(4, 1024, 512, anchorBounds, [] { return Point{}; }), expected);
    EXPECT_EQ(anchor, twin);
    // Another epoch holds and keeps the epoch.
    EXPECT_EQ(anchor.clickFence(9, 99999, 99999, anchorBounds, [] { return Point{}; }),
              (Resolved{{54, 52}, 0, 0}));
    EXPECT_EQ(anchor.epoch, 4u);

    MotionAnchor fresh;
    EXPECT_EQ(fresh.clickFence(1, 500, 500, anchorBounds,
                               [] {
                                   return Point{300, 20};
                               }),
              (Resolved{{belowEdge, 20}, 0, 0}));
    EXPECT_FALSE(fresh.epoch.has_value());
}

TEST(MotionAnchor, HoldSeedsOnceAndClamps) {
    MotionAnchor anchor;
    int calls = 0;
    auto seedAt = [&] {
        ++calls;
        return Point{-20, 500};
    };
    EXPECT_EQ(anchor.hold(anchorBounds, seedAt), (Point{0, belowEdge}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(anchor.current(), (Point{0, belowEdge}));
    EXPECT_EQ(anchor.hold(anchorBounds, seedAt), (Point{0, belowEdge}));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(anchor.epoch.has_value());
}

TEST(MotionAnchor, RectangleBoundsAndSeveralDisplays) {
    // A union of two displays side by side: the pointer crosses from one to the other.
    const DisplayUnion two{std::vector<Rect>{{0, 0, 100, 100}, {100, 0, 100, 50}}};
    MotionAnchor anchor;
    anchor.seed({90, 10});
    EXPECT_EQ(anchor.resolveCumulative(1, 256 * 20, 0, two, [] { return Point{}; }).point, (Point{110, 10}));
    // Into the gap below the smaller display: kept on the nearest screen.
    EXPECT_EQ(anchor.resolveCumulative(1, 256 * 20, 256 * 45, two, [] { return Point{}; }).point,
              (Point{110, std::nextafter(50.0, 0.0)}));

    // A degenerate rectangle clamps nothing when resolving, like a union of it would not.
    const Rect flat{0, 0, 0, 100};
    MotionAnchor loose;
    loose.seed({5, 5});
    EXPECT_EQ(loose.resolveCumulative(1, 2560, 0, flat, [] { return Point{}; }).point, (Point{15, 5}));
    // Holding clamps into the rectangle directly.
    EXPECT_EQ(loose.hold(flat, [] { return Point{}; }), (Point{std::nextafter(0.0, -1.0), 5}));

    MotionAnchor inRect;
    EXPECT_EQ(inRect.resolveCumulative(1, 256, 0, anchorScreen,
                                       [] {
                                           return Point{199.5, 0};
                                       }),
              (Resolved{{belowEdge, 0}, 0, 0}));
}

TEST(MotionAnchor, HugeSumsSaturateTheDeltas) {
    MotionAnchor anchor;
    anchor.seed({0, 0});
    const DisplayUnion none;
    const Resolved r = anchor.resolveCumulative(1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                                none, [] { return Point{}; });
    EXPECT_EQ(r.dx, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(r.dy, std::numeric_limits<int32_t>::min());
}
