/*
 * Checks how one Mac composes its own screens and the pairwise placements of its peers into a
 * single plane, with itself at the origin. A table drives the main composition and compares both
 * the resulting offsets and the exact trace lines for what was dropped. Separate tests cover the
 * fallback that also draws on geometry peers, and the formatting of rectangles in the trace. The
 * small builders at the top make the machines, pair placements and expected messages, so a change
 * of message wording has to be made there too.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshComposition.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;

namespace {

// Trace lines are compared whole, so this separator has to match byte for byte. The space after
// the last escape also ends it, because a hex escape would otherwise swallow any hex digits that
// follow.
const std::string dash = " \xE2\x80\x94 ";

// Displays are numbered from 1 in list order, so their IDs are unique within one machine but
// repeat between machines. An empty frame list gives a machine without displays.
Machine meshMac(const std::string& id, std::vector<Rect> frames) {
    Machine m{MachineID(id), {}};
    uint32_t n = 1;
    for (const Rect& f : frames)
        m.displays.push_back(Display{DisplayID(n++), f, 2});
    return m;
}

Machine squareMac(const std::string& id) {
    return meshMac(id, {Rect{0, 0, 100, 100}});
}

// The pair arrangement of `self` and the peer: the peer at `peerOffset`, this Mac at `selfOffset`.
PeerPlacement peerPlacement(const std::string& self, const Machine& peer, std::optional<Point> peerOffset,
                            std::optional<Point> selfOffset = Point{0, 0}) {
    PeerPlacement p{peer.id, {}};
    // Only the peer's machine is entered, never this Mac's, which the composition receives as a
    // separate argument.
    p.placement.machines[peer.id] = peer;
    // An absent offset leaves the map without an entry instead of writing zero, so cases can tell
    // a missing offset from one at the origin.
    if (peerOffset)
        p.placement.offsets[peer.id] = *peerOffset;
    if (selfOffset)
        p.placement.offsets[MachineID(self)] = *selfOffset;
    return p;
}

// A missing plane turns into an empty map. The comparisons using this helper expect at least one
// entry, so a missing plane still fails them.
std::map<MachineID, Point> offsetsOf(const std::optional<LayoutPlacement>& plane) {
    return plane ? plane->offsets : std::map<MachineID, Point>{};
}

std::string droppedLine(const std::string& peer, const std::string& reason) {
    return "compose dropped peer=" + peer + dash + reason;
}

// The rectangle is that of the machine already placed, not of the peer being dropped: a square Z
// at 50,0 on top of M reports (0,0 100x100).
std::string overlapAt(const std::string& rect) {
    return "seat overlaps an already-placed machine at " + rect + dash +
           "dropped, everyone else keeps their plane";
}

}  // namespace

// When two machines collide, the one with the lower ID keeps its seat. Since each Mac applies the
// same rule to its own view, they agree on who is left out, and a Mac that finds itself left out
// composes nothing.
TEST(MeshComposition, PlacesPeersAtTheirAuthoredOffsetsAndDropsTheColliding) {
    const std::string selfDropped =
        "THIS MAC's seat overlaps a lower-id machine already seated" + dash +
        "composing nothing; every other Mac has already dropped us, and only we go inert";
    struct Case {
        const char* what;
        std::string self;
        // Some rows list peers against ID order, such as C before B, to show that the list order
        // does not decide who keeps a seat.
        std::vector<PeerPlacement> peers;
        std::optional<std::map<MachineID, Point>> offsets;  // absent: no plane
        std::vector<std::string> trace;
    };
    // The three views describe one layout, with A at 0, B at 100 and C at 150 in A's coordinates.
    // A and B each drop C, while C finds itself on B and gives no plane. Peer offsets are taken
    // relative to this Mac's: 130,40 minus 30,40 gives 100,0, and a missing offset counts as zero.
    // Sharing one point of width, 99 against 100, is already an overlap. A peer listed twice loses
    // both entries. The last row loses its plane for want of a shared edge and traces nothing.
    const Case cases[] = {
        {"no peers", "M", {}, std::map<MachineID, Point>{{MachineID("M"), {0, 0}}}, {}},
        {"lower-ID peer on this Mac",
         "M",
         {peerPlacement("M", squareMac("B"), Point{50, 0})},
         std::nullopt,
         {droppedLine("M", selfDropped)}},
        {"higher-ID peer on this Mac",
         "M",
         {peerPlacement("M", squareMac("Z"), Point{50, 0})},
         std::map<MachineID, Point>{{MachineID("M"), {0, 0}}},
         {droppedLine("Z", overlapAt("(0,0 100x100)"))}},
        {"A's view: C overlaps B",
         "A",
         {peerPlacement("A", squareMac("C"), Point{150, 0}),
          peerPlacement("A", squareMac("B"), Point{100, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}, {MachineID("B"), {100, 0}}},
         {droppedLine("C", overlapAt("(100,0 100x100)"))}},
        {"B's view",
         "B",
         {peerPlacement("B", squareMac("A"), Point{-100, 0}),
          peerPlacement("B", squareMac("C"), Point{50, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {-100, 0}}, {MachineID("B"), {0, 0}}},
         {droppedLine("C", overlapAt("(0,0 100x100)"))}},
        {"C's view",
         "C",
         {peerPlacement("C", squareMac("A"), Point{-150, 0}),
          peerPlacement("C", squareMac("B"), Point{-50, 0})},
         std::nullopt,
         {droppedLine("C", selfDropped)}},
        {"no offset for this Mac",
         "A",
         {peerPlacement("A", squareMac("B"), Point{100, 0}, std::nullopt)},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}, {MachineID("B"), {100, 0}}},
         {}},
        {"offsets relative to this Mac's",
         "A",
         {peerPlacement("A", squareMac("B"), Point{130, 40}, Point{30, 40})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}, {MachineID("B"), {100, 0}}},
         {}},
        {"no offsets at all",
         "A",
         {peerPlacement("A", squareMac("B"), std::nullopt, std::nullopt)},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("B", overlapAt("(0,0 100x100)"))}},
        {"one point of shared width",
         "A",
         {peerPlacement("A", squareMac("B"), Point{99, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("B", overlapAt("(0,0 100x100)"))}},
        {"a peer without displays",
         "A",
         {peerPlacement("A", meshMac("B", {}), Point{0, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}, {MachineID("B"), {0, 0}}},
         {}},
        {"a peer listed twice",
         "A",
         {peerPlacement("A", squareMac("B"), Point{100, 0}),
          peerPlacement("A", squareMac("B"), Point{100, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("B", overlapAt("(100,0 100x100)")), droppedLine("B", overlapAt("(100,0 100x100)"))}},
        {"claims this Mac's ID",
         "A",
         {peerPlacement("A", squareMac("A"), Point{100, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("A", "claims this Mac's own machine id")}},
        {"no machine for the peer",
         "A",
         {PeerPlacement{MachineID("B"), {}}},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("B", "its placement carries no machine for it")}},
        {"non-finite offset",
         "A",
         {peerPlacement("A", squareMac("B"), Point{kNaN, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("B", "non-finite authored offset")}},
        {"own displays overlapping",
         "A",
         {peerPlacement("A", meshMac("B", {Rect{0, 0, 100, 100}, Rect{50, 0, 100, 100}}), Point{100, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("B", "its own displays overlap each other")}},
        {"long IDs are traced whole",
         "A",
         {peerPlacement("A", squareMac("B-very-long"), Point{0, 0})},
         std::map<MachineID, Point>{{MachineID("A"), {0, 0}}},
         {droppedLine("B-very-long", overlapAt("(0,0 100x100)"))}},
        {"this Mac's long ID is traced whole",
         "M-very-long",
         {peerPlacement("M-very-long", squareMac("B"), Point{50, 0})},
         std::nullopt,
         {droppedLine("M-very-long", selfDropped)}},
        {"two Macs without a seam give no plane",
         "A",
         {peerPlacement("A", squareMac("B"), Point{500, 0})},
         std::nullopt,
         {}},
    };
    // Each row composes twice, once while trace lines are captured and once afterwards, so that
    // the plane is shown not to depend on tracing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Machine self = squareMac(c.self);
        std::optional<LayoutPlacement> traced;
        std::vector<std::string> lines;
        {
            // The capture lives only inside this block, so the lines are copied out before it is
            // destroyed.
            TraceCapture trace;
            traced = MeshComposition::compose(MachineID(c.self), self, c.peers);
            lines = trace.messages();
        }
        // The whole list is compared, so an extra line fails as surely as a missing one, and the
        // order of drops is fixed too.
        EXPECT_EQ(lines, c.trace);
        const auto quiet = MeshComposition::compose(MachineID(c.self), self, c.peers);
        EXPECT_EQ(quiet, traced);
        // Presence is compared before anything is dereferenced. The check below needs both values,
        // so a mismatch is reported here without reading an absent plane.
        EXPECT_EQ(traced.has_value(), c.offsets.has_value());
        if (c.offsets && traced) {
            EXPECT_EQ(traced->offsets, *c.offsets);
            // A dropped peer must leave neither an offset nor a machine behind; a leftover machine
            // would make the two counts differ.
            EXPECT_EQ(traced->machines.size(), c.offsets->size());
            EXPECT_TRUE(traced->virtualOrigins.empty());
            // This Mac is entered unchanged, as the same machine that was passed in.
            EXPECT_EQ(traced->machines.at(MachineID(c.self)), self);
        }
    }
}

// Connected peers and geometry peers are separate lists. The first is tried alone, and the second
// only joins when that gives no plane.
TEST(MeshComposition, DegradedCompositionPrefersTheConnectedPlane) {
    const MachineID a("A");
    const Machine self = squareMac("A");
    // Each square is 100 wide, so Q at 100 touches A, R at 200 touches Q, and P at 500 touches
    // none of them.
    const PeerPlacement farAway = peerPlacement("A", squareMac("P"), Point{500, 0});
    const PeerPlacement beside = peerPlacement("A", squareMac("Q"), Point{100, 0});
    const PeerPlacement besideToo = peerPlacement("A", squareMac("R"), Point{200, 0});
    // This Mac alone is a plane: the geometry peers are not consulted.
    EXPECT_EQ(offsetsOf(MeshComposition::composeDegraded(a, self, {}, {beside})),
              (std::map<MachineID, Point>{{a, {0, 0}}}));
    // The connected peer shares no seam with this Mac: the geometry peer joins.
    EXPECT_EQ(MeshComposition::compose(a, self, {farAway}), std::nullopt);
    // P keeps its seat at 500 although Q ends at 200, so the widened composition does not ask for
    // a shared edge between all machines as the plain one does.
    EXPECT_EQ(
        offsetsOf(MeshComposition::composeDegraded(a, self, {farAway}, {beside})),
        (std::map<MachineID, Point>{{a, {0, 0}}, {MachineID("P"), {500, 0}}, {MachineID("Q"), {100, 0}}}));
    // A single peer across both lists is not enough for the fallback, so the plain composition's
    // missing plane stands.
    EXPECT_EQ(MeshComposition::composeDegraded(a, self, {farAway}, {}), std::nullopt);
    // Fewer than two entries in all: nothing, even though the geometry peer alone would compose.
    const Machine bare = meshMac("A", {});
    // Without displays of its own this Mac is no plane by itself, unlike the square one above, so
    // the fallback is reached even with no connected peer.
    EXPECT_EQ(MeshComposition::composeDegraded(a, bare, {}, {beside}), std::nullopt);
    // Two geometry peers do meet the minimum, and this Mac still gets its entry at the origin
    // although it has no displays.
    EXPECT_EQ(
        offsetsOf(MeshComposition::composeDegraded(a, bare, {}, {beside, besideToo})),
        (std::map<MachineID, Point>{{a, {0, 0}}, {MachineID("Q"), {100, 0}}, {MachineID("R"), {200, 0}}}));
}

// Formatting has to cope with any double, since rectangles reach the trace from values that may be
// fractional, huge or not finite.
TEST(MeshComposition, TraceRectanglesDropFractionsTowardZero) {
    // Truncation goes toward zero on both sides: 1.9 becomes 1 and -1.9 becomes -1, where rounding
    // down would give -2.
    EXPECT_EQ(MeshComposition::traceRect(Rect{1.9, -1.9, 100.7, 50.2}), "(1,-1 100x50)");
    // A fraction of -0.5 has to print as 0 without a minus sign. The width 1e19 is above the
    // largest signed 64-bit integer, about 9.22e18, so going through such an integer could not
    // print it.
    EXPECT_EQ(MeshComposition::traceRect(Rect{-0.5, 0, 1e19, 2}), "(0,0 10000000000000000000x2)");
    // Converting NaN or an infinity to an integer is undefined in C++, so these are written as
    // words instead.
    EXPECT_EQ(MeshComposition::traceRect(Rect{kNaN, kInf, -kInf, 0}), "(nan,inf -infx0)");
}
