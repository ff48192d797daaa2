#include <gtest/gtest.h>

#include <iomanip>
#include <limits>
#include <ostream>
#include <random>

#include "FerrovelCore/Geometry/EdgeRouter.h"

namespace ferrovel {
static void PrintTo(const Point& p, std::ostream* os) {
    *os << std::setprecision(17) << "(" << p.x << ", " << p.y << ")";
}
}  // namespace ferrovel

using namespace ferrovel;

namespace {

const MachineID selfMac("a");
const MachineID peerMac("b");
const MachineID thirdMac("c");

Display routerScreen(uint32_t id, double x, double y, double w, double h) {
    return Display{DisplayID(id), Rect{x, y, w, h}, 2.0};
}

LayoutPlacement routerPlacement(std::vector<Machine> macs, std::map<MachineID, Point> offsets = {},
                                std::map<DisplayRef, Point> routerOrigins = {}) {
    LayoutPlacement p;
    for (auto& m : macs)
        p.machines[m.id] = m;
    p.offsets = std::move(offsets);
    p.virtualOrigins = std::move(routerOrigins);
    return p;
}

// This Mac "a" with a 1440x900 display at the origin; peer "b" with a 1920x1080 display `gap` points to
// its right.
LayoutPlacement pairAt(double gap) {
    return routerPlacement({Machine{selfMac, {routerScreen(1, 0, 0, 1440, 900)}},
                            Machine{peerMac, {routerScreen(1, 0, 0, 1920, 1080)}}},
                           {{peerMac, Point{1440 + gap, 0}}});
}

// a | b | c in a row, each 1000x1000: a and c do not touch.
LayoutPlacement routerRow() {
    return routerPlacement({Machine{selfMac, {routerScreen(1, 0, 0, 1000, 1000)}},
                            Machine{peerMac, {routerScreen(1, 0, 0, 1000, 1000)}},
                            Machine{thirdMac, {routerScreen(1, 0, 0, 1000, 1000)}}},
                           {{peerMac, Point{1000, 0}}, {thirdMac, Point{2000, 0}}});
}

bool onScreensOf(const EdgeRouter& router, const MachineID& machine, Point p) {
    for (const auto& display : router.placement().virtualDisplays()) {
        if (display.machine == machine && display.rect.contains(p))
            return true;
    }
    return false;
}

}  // namespace

TEST(EdgeRouter, StartsHomeWithTheCursorOnThisMac) {
    struct Case {
        const char* what;
        Point start;
        Point expected;
    };
    const Case cases[] = {
        {"on this Mac", {100, 200}, {100, 200}},
        {"on the peer", {2000, 100}, {nextBelow(1440), 100}},
        {"far off every screen", {-50, 5000}, {0, nextBelow(900)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EdgeRouter router(selfMac, pairAt(0), c.start);
        EXPECT_EQ(router.cursor(), c.expected);
        EXPECT_EQ(router.active(), selfMac);
        EXPECT_TRUE(router.isLocalActive());
    }
    // Without displays of its own there is nothing to keep the cursor on.
    const EdgeRouter stranger(MachineID("x"), pairAt(0), {-5, -5});
    EXPECT_EQ(stranger.cursor(), (Point{-5, -5}));
}

TEST(EdgeRouter, MoveCrossesOnlyBetweenTouchingMacs) {
    struct Case {
        const char* what;
        double gap;
        Point start;
        double dx;
        std::optional<EdgeTransition> transition;
        Point cursor;
    };
    const Case cases[] = {
        {"touching",
         0,
         {1430, 450},
         20,
         EdgeTransition{selfMac, peerMac, {1450, 450}, DisplayID(1)},
         {1450, 450}},
        {"landing on the shared edge belongs to the right display",
         0,
         {1430, 450},
         10,
         EdgeTransition{selfMac, peerMac, {1440, 450}, DisplayID(1)},
         {1440, 450}},
        {"1-point gap still touches",
         1,
         {1430, 450},
         20,
         EdgeTransition{selfMac, peerMac, {1450, 450}, DisplayID(1)},
         {1450, 450}},
        {"2-point gap holds at the edge", 2, {1430, 450}, 20, std::nullopt, {nextBelow(1440), 450}},
        {"into the gap itself", 2, {1430, 450}, 11, std::nullopt, {nextBelow(1440), 450}},
        {"staying on this Mac", 0, {100, 450}, 20, std::nullopt, {120, 450}},
        {"huge jump is clamped inside the bounds first",
         0,
         {100, 450},
         1e12,
         EdgeTransition{selfMac, peerMac, {nextBelow(3360), 450}, DisplayID(1)},
         {nextBelow(3360), 450}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EdgeRouter router(selfMac, pairAt(c.gap), c.start);
        const auto probed = router.probe(c.dx, 0);
        EXPECT_EQ(router.cursor(), c.start);  // probe changes nothing
        const auto moved = router.move(c.dx, 0);
        EXPECT_EQ(moved, c.transition);
        EXPECT_EQ(probed, moved);
        EXPECT_EQ(router.cursor(), c.cursor);
        EXPECT_EQ(router.active(), c.transition ? peerMac : selfMac);
    }
}

TEST(EdgeRouter, MovingIntoANonTouchingMacHoldsExceptHome) {
    EdgeRouter router(selfMac, routerRow(), {900, 500});
    EXPECT_FALSE(router.move(1500, 0).has_value());  // c does not touch a
    EXPECT_EQ(router.cursor(), (Point{nextBelow(1000), 500}));
    EXPECT_EQ(router.active(), selfMac);

    router.teleportTo(thirdMac, {500, 500});
    ASSERT_EQ(router.active(), thirdMac);
    // c does not touch a either, but the cursor may always come home.
    EXPECT_EQ(router.move(-2000, 0), (EdgeTransition{thirdMac, selfMac, {500, 500}, DisplayID(1)}));
    EXPECT_TRUE(router.isLocalActive());
}

TEST(EdgeRouter, CrossToANamedMac) {
    // b touches a along y 500..900 only.
    const auto placement = routerPlacement({Machine{selfMac, {routerScreen(1, 0, 0, 1440, 900)}},
                                            Machine{peerMac, {routerScreen(3, 0, 0, 1920, 1080)}}},
                                           {{peerMac, Point{1440, 500}}});
    {
        EdgeRouter router(selfMac, placement, {100, 100});
        EXPECT_FALSE(router.cross(selfMac, 0, 0).has_value());          // already active
        EXPECT_FALSE(router.cross(MachineID("zz"), 0, 0).has_value());  // unknown
        // The cursor row does not meet b: the cursor goes to b's nearest point.
        EXPECT_EQ(router.cross(peerMac, 0, 0), (EdgeTransition{selfMac, peerMac, {1440, 500}, DisplayID(3)}));
        EXPECT_EQ(router.active(), peerMac);
    }
    {
        EdgeRouter router(selfMac, routerRow(), {100, 100});
        EXPECT_FALSE(router.cross(thirdMac, 0, 0).has_value());  // c does not touch a
        EXPECT_EQ(router.cursor(), (Point{100, 100}));
    }
    {
        // A display of Mac "a0", earlier in canonical order, covers the point where b would be entered.
        auto covered = placement;
        covered.machines[MachineID("a0")] = Machine{MachineID("a0"), {routerScreen(1, 1440, 500, 10, 10)}};
        EdgeRouter router(selfMac, covered, {100, 100});
        EXPECT_FALSE(router.cross(peerMac, 0, 0).has_value());
        EXPECT_EQ(router.active(), selfMac);
        EXPECT_EQ(router.cursor(), (Point{100, 100}));
    }
}

TEST(EdgeRouter, PinAndClampKeepTheCursorOnTheActiveMac) {
    EdgeRouter router(selfMac, pairAt(0), {1400, 450});
    EXPECT_EQ(router.clampedWithinActive(100, 0), (Point{nextBelow(1440), 450}));
    EXPECT_EQ(router.clampPointWithinActive({2000, -40}), (Point{nextBelow(1440), 0}));
    EXPECT_EQ(router.cursor(), (Point{1400, 450}));
    router.pinWithinActive(100, 600);
    EXPECT_EQ(router.cursor(), (Point{nextBelow(1440), nextBelow(900)}));
    EXPECT_EQ(router.active(), selfMac);
}

TEST(EdgeRouter, PeerBeyondAnEdge) {
    // b and c both touch the right edge of a, leaving y 400..500 of that edge free.
    const auto split = routerPlacement({Machine{selfMac, {routerScreen(1, 0, 0, 1440, 900)}},
                                        Machine{peerMac, {routerScreen(1, 0, 0, 500, 400)}},
                                        Machine{thirdMac, {routerScreen(1, 0, 0, 500, 400)}}},
                                       {{peerMac, Point{1440, 0}}, {thirdMac, Point{1440, 500}}});
    // A ray through the corner meets "ab" (only touching a at a corner) and b (touching a) at the same
    // parameter; the touching Mac wins although "ab" comes first in canonical order.
    auto corner = pairAt(0);
    corner.machines[peerMac].displays = {routerScreen(1, 0, 0, 500, 900)};
    corner.machines[MachineID("ab")] = Machine{MachineID("ab"), {routerScreen(1, 1440, 900, 500, 500)}};
    struct Case {
        const char* what;
        LayoutPlacement placement;
        Point edgePoint;
        Point delta;
        bool funnel;
        std::optional<MachineID> expected;
    };
    const Case cases[] = {
        {"ray reaches a touching Mac", pairAt(0), {1439, 450}, {5, 0}, false, peerMac},
        {"ray across a 1-point gap", pairAt(1), {1439, 450}, {5, 0}, false, peerMac},
        {"ray reaches a Mac that does not touch", pairAt(2), {1439, 450}, {5, 0}, true, std::nullopt},
        {"ray falls short without funnelling", pairAt(1), {1437, 450}, {1, 0}, false, std::nullopt},
        {"funnel within 3 points of the edge", pairAt(1), {1437, 450}, {1, 0}, true, peerMac},
        {"funnel too far from the edge", pairAt(1), {1436.5, 450}, {1, 0}, true, std::nullopt},
        {"funnel pushing the other way", pairAt(1), {1437, 450}, {-1, 0}, true, std::nullopt},
        {"equal ray parameter: the touching Mac wins", corner, {1439, 899}, {2, 2}, false, peerMac},
        {"zero delta: only a Mac containing the point", pairAt(0), {1440, 450}, {0, 0}, true, peerMac},
        {"zero delta on this Mac finds nothing", pairAt(0), {1439, 450}, {0, 0}, true, std::nullopt},
        {"funnel between two peers: equal distance, lower interval wins",
         split,
         {1439, 450},
         {1, 0},
         true,
         peerMac},
        {"funnel between two peers: nearer interval wins", split, {1439, 460}, {1, 0}, true, thirdMac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EdgeRouter router(selfMac, c.placement, {100, 100});
        EXPECT_EQ(router.peerBeyond(c.edgePoint, c.delta, c.funnel), c.expected);
        const auto destination = router.destinationBeyond(c.edgePoint, c.delta, c.funnel);
        EXPECT_EQ(destination.has_value(), c.expected.has_value());
        if (destination && c.expected) {
            EXPECT_EQ(*destination, EdgeRouteDestination::peer(*c.expected));
        }
    }
}

TEST(EdgeRouter, FunnelBarriersBlockPushesTowardsTheirPeer) {
    const MachineID offline("offline");
    const auto barrier = [&](MachineID peer, double lo, double hi) {
        return EdgeFunnelBarrier{std::move(peer), DisplayID(1), EdgeFunnelBarrier::Edge::right, lo, hi};
    };
    // This Mac alone, its display placed at (100, 50) in the plane by a virtual origin.
    const auto alone = routerPlacement({Machine{selfMac, {routerScreen(1, 0, 0, 1440, 900)}}}, {},
                                       {{DisplayRef{selfMac, DisplayID(1)}, Point{100, 50}}});
    const Point atRightEdge{1538, 500};  // 2 points inside the right edge at x = 1540
    struct Case {
        const char* what;
        std::vector<EdgeFunnelBarrier> barriers;
        Point edgePoint;
        std::optional<EdgeRouteDestination> expected;
    };
    const Case cases[] = {
        {"barrier on the edge",
         {barrier(offline, 0, 900)},
         atRightEdge,
         EdgeRouteDestination::blocked(offline)},
        {"barrier interval is in local coordinates",
         {barrier(offline, 0, 400)},
         {1538, 449},
         EdgeRouteDestination::blocked(offline)},
        {"nearest barrier wins",
         {barrier(MachineID("far"), 0, 100), barrier(offline, 600, 700)},
         atRightEdge,
         EdgeRouteDestination::blocked(offline)},
        {"empty stretch ignored", {barrier(offline, 300, 300)}, atRightEdge, std::nullopt},
        {"barrier naming this Mac ignored", {barrier(selfMac, 0, 900)}, atRightEdge, std::nullopt},
        {"stretch outside the display ignored", {barrier(offline, 950, 2000)}, atRightEdge, std::nullopt},
        {"barrier on another display ignored",
         {EdgeFunnelBarrier{offline, DisplayID(2), EdgeFunnelBarrier::Edge::right, 0, 900}},
         atRightEdge,
         std::nullopt},
        {"push more than 3 points from the edge", {barrier(offline, 0, 900)}, {1536.5, 500}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EdgeRouter router(selfMac, alone, {500, 500}, c.barriers);
        EXPECT_EQ(router.destinationBeyond(c.edgePoint, {4, 0}, true), c.expected);
        EXPECT_FALSE(router.peerBeyond(c.edgePoint, {4, 0}, true).has_value());
        EXPECT_FALSE(router.destinationBeyond(c.edgePoint, {4, 0}, false).has_value());
    }

    // On the seam of a touching peer, a barrier for that same peer holds the push instead of crossing.
    const EdgeRouter seam(selfMac, pairAt(0), {100, 100},
                          {EdgeFunnelBarrier{peerMac, DisplayID(1), EdgeFunnelBarrier::Edge::right, 0, 900}});
    EXPECT_EQ(seam.destinationBeyond({1438, 450}, {1, 0}, true), EdgeRouteDestination::blocked(peerMac));
    EXPECT_FALSE(seam.peerBeyond({1438, 450}, {1, 0}, true).has_value());
    // Barriers belong to this Mac's edges: once the peer is active they hold nothing, even on a display
    // of the peer with the same ID.
    const EdgeRouter onPeer = [&] {
        EdgeRouter r(selfMac, pairAt(0), {1430, 450},
                     {EdgeFunnelBarrier{offline, DisplayID(1), EdgeFunnelBarrier::Edge::right, 0, 1080}});
        r.move(20, 0);
        return r;
    }();
    ASSERT_EQ(onPeer.active(), peerMac);
    EXPECT_FALSE(onPeer.destinationBeyond({3358, 450}, {1, 0}, true).has_value());
    // A ray that actually reaches the peer is not held by the funnel.
    EXPECT_EQ(seam.destinationBeyond({1438, 450}, {5, 0}, true), EdgeRouteDestination::peer(peerMac));
}

TEST(EdgeRouter, ConvertsBetweenVirtualAndLocalPoints) {
    // b has two displays: #1 placed by b's offset, #2 by an explicit virtual origin.
    const auto placement = routerPlacement(
        {Machine{selfMac, {routerScreen(1, 0, 0, 1440, 900)}},
         Machine{peerMac, {routerScreen(1, 0, 0, 1000, 1000), routerScreen(2, 1000, 0, 800, 600)}}},
        {{peerMac, Point{1440, 0}}}, {{DisplayRef{peerMac, DisplayID(2)}, Point{-800, 0}}});
    const EdgeRouter router(selfMac, placement, {0, 0});
    struct Case {
        const char* what;
        Point local;
        Point virt;
    };
    const Case cases[] = {
        {"display placed by the offset", {10, 20}, {1450, 20}},
        {"display placed by its virtual origin", {1010, 20}, {-790, 20}},
        {"off every display: offset", {5000, 5000}, {6440, 5000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(router.virtualPoint(c.local, peerMac), c.virt);
        EXPECT_EQ(router.localPoint(c.virt, peerMac), c.local);
    }
    EXPECT_EQ(router.virtualPoint({3, 4}, MachineID("zz")), (Point{3, 4}));
    EXPECT_EQ(router.localPoint({3, 4}, MachineID("zz")), (Point{3, 4}));
    // Without any virtual origin, conversion is the offset alone.
    const EdgeRouter plain(selfMac, pairAt(0), {0, 0});
    EXPECT_EQ(plain.localPoint({1500, 10}, peerMac), (Point{60, 10}));
    EXPECT_EQ(plain.virtualPoint({60, 10}, peerMac), (Point{1500, 10}));
}

TEST(EdgeRouter, SyncLocalMirrorsThePointerOfThisMac) {
    const auto frameA = routerScreen(1, 0, 0, 1440, 900);
    const auto frameB = routerScreen(2, 1440, 0, 1920, 1080);
    struct Case {
        const char* what;
        LayoutPlacement placement;
        Point absolute;
        Point cursor;
    };
    const Case cases[] = {
        {"no offset", routerPlacement({Machine{selfMac, {frameA}}}), {100, 100}, {100, 100}},
        {"this Mac offset in the plane",
         routerPlacement({Machine{selfMac, {frameA}}}, {{selfMac, Point{500, -20}}}),
         {100, 100},
         {600, 80}},
        // The pointer lies inside the second display and in line with the first: the display under it wins.
        {"display with a virtual origin",
         routerPlacement({Machine{selfMac, {frameA, frameB}}}, {},
                         {{DisplayRef{selfMac, DisplayID(2)}, Point{-1920, 0}}}),
         {1500, 30},
         {-1860, 30}},
        {"just outside a display with a virtual origin is clamped onto it",
         routerPlacement({Machine{selfMac, {frameA}}}, {},
                         {{DisplayRef{selfMac, DisplayID(1)}, Point{1000, 1000}}}),
         {-0.5, 100},
         {1000, 1100}},
        {"outside every display, in line with one, is clamped onto it",
         routerPlacement({Machine{selfMac, {frameA}}}, {},
                         {{DisplayRef{selfMac, DisplayID(1)}, Point{1000, 1000}}}),
         {-300, 100},
         {1000, 1100}},
        {"outside every display mirrors the pointer",
         routerPlacement({Machine{selfMac, {frameA}}}, {{selfMac, Point{10, 10}}}),
         {-50, -50},
         {-40, -40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EdgeRouter router(selfMac, c.placement, {0, 0});
        router.syncLocal(c.absolute);
        EXPECT_EQ(router.cursor(), c.cursor);
    }
    // The round trip gives back the real pointer position, offset or not.
    EdgeRouter offset(selfMac, routerPlacement({Machine{selfMac, {frameA}}}, {{selfMac, Point{500, -20}}}),
                      {0, 0});
    offset.syncLocal({123, 456});
    EXPECT_EQ(offset.localCursor(), (Point{123, 456}));

    // While a peer is active the real pointer of this Mac says nothing about the cursor.
    EdgeRouter away(selfMac, pairAt(0), {1430, 450});
    ASSERT_TRUE(away.move(20, 0).has_value());
    away.syncLocal({5, 5});
    EXPECT_EQ(away.cursor(), (Point{1450, 450}));
}

TEST(EdgeRouter, TeleportAndSnapHome) {
    EdgeRouter router(selfMac, routerRow(), {100, 100});
    // No adjacency test: c does not touch a. The entry is kept on c's screens.
    // The entry is kept on c's screens in the plane, so it comes back just inside c's right edge.
    EXPECT_EQ(router.teleportTo(thirdMac, {1500, 200}), (Point{nextBelow(3000) - 2000, 200}));
    EXPECT_EQ(router.active(), thirdMac);
    EXPECT_EQ(router.cursor(), (Point{nextBelow(3000), 200}));
    EXPECT_EQ(router.localCursor(), (Point{nextBelow(3000) - 2000, 200}));

    router.snapHome();
    EXPECT_EQ(router.active(), selfMac);
    EXPECT_EQ(router.cursor(), (Point{nextBelow(1000), 200}));

    // A Mac the placement does not know: the entry is used as it is.
    EXPECT_EQ(router.teleportTo(MachineID("zz"), {-5, 7}), (Point{-5, 7}));
    EXPECT_EQ(router.active(), MachineID("zz"));
}

TEST(EdgeRouter, UpdatePlacementKeepsTheLocalSpotOrSnapsHome) {
    {
        EdgeRouter router(selfMac, pairAt(0), {1430, 450});
        ASSERT_TRUE(router.move(20, 0).has_value());  // on b at local (10, 450)
        // b moves down by 100: the cursor stays on the same local spot of b.
        auto moved = pairAt(0);
        moved.offsets[peerMac] = Point{1440, 100};
        EXPECT_FALSE(router.updatePlacement(moved, std::nullopt).has_value());
        EXPECT_EQ(router.active(), peerMac);
        EXPECT_EQ(router.cursor(), (Point{1450, 550}));
        EXPECT_EQ(router.localCursor(), (Point{10, 450}));
        // b leaves: the cursor goes home and b must be released.
        auto without = moved;
        without.machines.erase(peerMac);
        EXPECT_EQ(router.updatePlacement(without, std::nullopt), (Revalidation{true, peerMac}));
        EXPECT_EQ(router.active(), selfMac);
        EXPECT_EQ(router.cursor(), (Point{nextBelow(1440), 550}));
    }
    {
        // This Mac itself leaves the placement while home: nothing to release.
        EdgeRouter router(selfMac, pairAt(0), {100, 100});
        auto without = pairAt(0);
        without.machines.erase(selfMac);
        EXPECT_EQ(router.updatePlacement(without, std::nullopt), (Revalidation{true, std::nullopt}));
    }
    {
        // Barriers: absent keeps them, an array replaces them.
        const std::vector<EdgeFunnelBarrier> barriers{
            EdgeFunnelBarrier{MachineID("offline"), DisplayID(1), EdgeFunnelBarrier::Edge::left, 0, 900}};
        EdgeRouter router(selfMac, pairAt(0), {100, 100}, barriers);
        router.updatePlacement(pairAt(0), std::nullopt);
        EXPECT_EQ(router.funnelBarriers(), barriers);
        EXPECT_EQ(router.destinationBeyond({1, 450}, {-1, 0}, true),
                  EdgeRouteDestination::blocked(MachineID("offline")));
        router.updatePlacement(pairAt(0), std::vector<EdgeFunnelBarrier>{});
        EXPECT_TRUE(router.funnelBarriers().empty());
        EXPECT_FALSE(router.destinationBeyond({1, 450}, {-1, 0}, true).has_value());
    }
}

TEST(EdgeRouter, CenterOfPrimaryDisplay) {
    struct Case {
        const char* what;
        std::vector<Display> displays;
        Point expected;
    };
    const Case cases[] = {
        {"no displays", {}, {0, 0}},
        {"the display holding the origin",
         {routerScreen(1, -1920, 0, 1920, 1080), routerScreen(2, 0, 0, 1440, 900)},
         {720, 450}},
        {"else the nearest centre",
         {routerScreen(1, 5000, 0, 100, 100), routerScreen(2, 10, 10, 100, 100)},
         {60, 60}},
        {"first on ties",
         {routerScreen(1, 10, -50, 100, 100), routerScreen(2, -110, -50, 100, 100)},
         {60, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EdgeRouter::centerOfPrimaryDisplay(Machine{selfMac, c.displays}), c.expected);
    }
}

// Two Macs with two displays each, one of them placed by a virtual origin: a long random walk never
// leaves the cursor off the active Mac's screens, and every crossing lands where the transition says.
TEST(EdgeRouter, RandomWalkKeepsTheCursorOnTheActiveMac) {
    const auto placement = routerPlacement(
        {Machine{selfMac, {routerScreen(1, 0, 0, 1440, 900), routerScreen(2, -1920, -180, 1920, 1080)}},
         Machine{peerMac, {routerScreen(1, 0, 0, 2560, 1440), routerScreen(2, 2560, 200, 1080, 1920)}}},
        {{peerMac, Point{1441, -300}}}, {{DisplayRef{peerMac, DisplayID(2)}, Point{-1000, 900}}});
    EdgeRouter router(selfMac, placement, {700, 450});
    std::mt19937 random(7);
    std::uniform_real_distribution<double> step(-400, 400);
    int crossings = 0;
    for (int i = 0; i < 5000; ++i) {
        const double dx = step(random), dy = step(random) / 2;
        const auto probed = router.probe(dx, dy);
        const auto transition = router.move(dx, dy);
        ASSERT_EQ(probed, transition);
        ASSERT_TRUE(onScreensOf(router, router.active(), router.cursor())) << "step " << i;
        if (transition) {
            ++crossings;
            ASSERT_EQ(transition->to, router.active());
            ASSERT_EQ(transition->entry, router.cursor());
        }
    }
    EXPECT_GT(crossings, 10);
}
