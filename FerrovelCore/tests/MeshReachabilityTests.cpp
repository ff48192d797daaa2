#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

namespace ferrovel {
inline void PrintTo(MeshReachability::Verdict v, std::ostream* os) {
    *os << meshVerdictName(v);
}
inline void PrintTo(const MeshReachability::Connectivity& c, std::ostream* os) {
    *os << c.traceLabel();
}
}  // namespace ferrovel

using namespace mesh_test;
using Verdict = MeshReachability::Verdict;
using Connectivity = MeshReachability::Connectivity;

namespace {

std::set<MachineID> reachMacs(std::initializer_list<const char*> ids) {
    std::set<MachineID> result;
    for (const char* id : ids)
        result.insert(MachineID(id));
    return result;
}

}  // namespace

TEST(MeshReachability, VerdictFollowsCrossableEdgesToPairedMacs) {
    const ScreenID a = builtin("A"), a2 = sid("A", "U2", "2:2:2"), b = builtin("B"), c = builtin("C");
    const ScreenSizeMap tall{{a, {1920.3, 1920}}, {b, {1920, 1920}}, {c, {1920, 1920}}};
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        ScreenSizeMap sizes;
        std::set<MachineID> paired;
        Verdict expected;
    };
    const Case cases[] = {
        {"0.3 apart, 150 shared",
         {seatAt(a, 0, 0), seatAt(b, 1920, 1770)},
         tall,
         reachMacs({"B"}),
         Verdict::reachable},
        {"0.3 apart, 99 shared",
         {seatAt(a, 0, 0), seatAt(b, 1920, 1821)},
         tall,
         reachMacs({"B"}),
         Verdict::stranded},
        {"exactly 100 shared",
         {seatAt(a, 0, 0), seatAt(b, 1920, 1820)},
         tall,
         reachMacs({"B"}),
         Verdict::reachable},
        {"60-point screen shares 60",
         {seatAt(a, 0, 0), seatAt(b, 1920.3, 100)},
         {{a, {1920.3, 1920}}, {b, {300, 60}}},
         reachMacs({"B"}),
         Verdict::reachable},
        {"60-point screen shares 59",
         {seatAt(a, 0, 0), seatAt(b, 1920.3, -1)},
         {{a, {1920.3, 1920}}, {b, {300, 60}}},
         reachMacs({"B"}),
         Verdict::stranded},
        {"corner only",
         {seatAt(a, 0, 0), seatAt(b, 1920.3, 1920)},
         tall,
         reachMacs({"B"}),
         Verdict::stranded},
        {"0.5-point gap", {seatAt(a, 0, 0), seatAt(b, 1920.8, 0)}, tall, reachMacs({"B"}), Verdict::stranded},
        {"0.49-point gap",
         {seatAt(a, 0, 0), seatAt(b, 1920.79, 0)},
         tall,
         reachMacs({"B"}),
         Verdict::reachable},
        {"below, sharing the width",
         {seatAt(a, 0, 0), seatAt(b, 500, 1920.2)},
         tall,
         reachMacs({"B"}),
         Verdict::reachable},
        {"left of this Mac",
         {seatAt(a, 0, 0), seatAt(b, -1920, 0)},
         tall,
         reachMacs({"B"}),
         Verdict::reachable},
        {"touching only an unpaired Mac",
         {seatAt(a, 0, 0), seatAt(c, 1920.3, 0)},
         tall,
         reachMacs({"B"}),
         Verdict::stranded},
        {"second own screen reaches",
         {seatAt(a, 0, 0), seatAt(a2, 0, 1920), seatAt(b, 100, 2920)},
         {{a, {1920, 1920}}, {a2, {1000, 1000}}, {b, {1000, 1000}}},
         reachMacs({"B"}),
         Verdict::reachable},
        {"only this Mac measurable",
         {seatAt(a, 0, 0), seatAt(b, 1920.3, 0)},
         {{a, {1920.3, 1920}}},
         reachMacs({"B"}),
         Verdict::undecidable},
        {"no own screen measured",
         {seatAt(a, 0, 0), seatAt(b, 1920.3, 0)},
         {{b, {1920, 1920}}},
         reachMacs({"B"}),
         Verdict::undecidable},
        {"no sizes", {seatAt(a, 0, 0), seatAt(b, 1920.3, 0)}, {}, reachMacs({"B"}), Verdict::undecidable},
        {"NaN coordinate drops the peer",
         {seatAt(a, 0, 0), seatAt(b, kNaN, 0)},
         tall,
         reachMacs({"B"}),
         Verdict::undecidable},
        {"zero width drops the peer",
         {seatAt(a, 0, 0), seatAt(b, 1920.3, 0)},
         {{a, {1920.3, 1920}}, {b, {0, 1920}}},
         reachMacs({"B"}),
         Verdict::undecidable},
        {"size under another identity does not count",
         {seatAt(a, 0, 0), seatAt(sid("B", "U", "builtin"), 1920.3, 0)},
         tall,
         reachMacs({"B"}),
         Verdict::undecidable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshReachability::verdict(c.seats, c.sizes, MachineID("A"), c.paired), c.expected);
    }
}

TEST(MeshReachability, VerticalSeamIsTestedFirst) {
    // A sliver a quarter point wide above a wide screen: its right edge is within 0.5 of the other's left
    // edge, so the vertical test decides (nothing shared along y), although the horizontal one would pass.
    const Rect sliver{0, 0, 0.25, 100};
    const Rect below{0, 100, 100, 100};
    EXPECT_FALSE(MeshReachability::crossableEdge(sliver, below));
    EXPECT_FALSE(MeshReachability::crossableEdge(below, sliver));
    EXPECT_TRUE(MeshReachability::crossableEdge(Rect{5, 0, 0.25, 100}, below));
    EXPECT_TRUE(MeshReachability::crossableEdge(Rect{0, 0, 200, 100}, Rect{0, 100, 200, 100}));
    EXPECT_TRUE(MeshReachability::crossableEdge(Rect{0, 100, 200, 100}, Rect{0, 0, 200, 100}));
}

TEST(MeshReachability, ConnectivityHopsOnlyBetweenMembers) {
    const ScreenID a = builtin("A"), b = builtin("B"), c = builtin("C"), d = builtin("D");
    const ScreenSizeMap sizes{{a, {100, 100}}, {b, {100, 100}}, {c, {100, 100}}, {d, {100, 100}}};
    const std::vector<MeshSeat> row{seatAt(a, 0, 0), seatAt(b, 100, 0), seatAt(c, 200, 0)};
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        ScreenSizeMap sizes;
        std::set<MachineID> paired;
        Connectivity expected;
    };
    const Case cases[] = {
        {"A, B, C in a row", row, sizes, reachMacs({"B", "C"}), Connectivity::connected()},
        {"B not paired", row, sizes, reachMacs({"C"}), Connectivity::partitioned(reachMacs({"B", "C"}))},
        {"C not paired", row, sizes, reachMacs({"B"}), Connectivity::partitioned(reachMacs({"C"}))},
        {"only an unpaired neighbour",
         {seatAt(a, 0, 0), seatAt(b, 100, 0)},
         sizes,
         {},
         Connectivity::partitioned(reachMacs({"B"}))},
        {"C far away",
         {seatAt(a, 0, 0), seatAt(b, 100, 0), seatAt(c, 900, 0)},
         sizes,
         reachMacs({"B", "C"}),
         Connectivity::partitioned(reachMacs({"C"}))},
        {"reached through a later hop",
         {seatAt(a, 0, 0), seatAt(d, 100, 0), seatAt(c, 200, 0), seatAt(b, 300, 0)},
         sizes,
         reachMacs({"B", "C", "D"}),
         Connectivity::connected()},
        {"only this Mac", {seatAt(a, 0, 0)}, sizes, reachMacs({"B"}), Connectivity::undecidable()},
        {"this Mac unmeasured",
         {seatAt(b, 0, 0), seatAt(c, 100, 0)},
         sizes,
         reachMacs({"B", "C"}),
         Connectivity::undecidable()},
        {"NaN seat leaves too few Macs",
         {seatAt(a, 0, 0), seatAt(b, 100, kNaN)},
         sizes,
         reachMacs({"B"}),
         Connectivity::undecidable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshReachability::connectivity(c.seats, c.sizes, MachineID("A"), c.paired), c.expected);
    }
    EXPECT_EQ(Connectivity::partitioned(reachMacs({"C", "B"})).traceLabel(), "partitioned[B,C]");
    EXPECT_NE(Connectivity::partitioned(reachMacs({"B"})), Connectivity::partitioned(reachMacs({"C"})));
}
