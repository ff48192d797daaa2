/*
 * Tests the check that names the first problem in a seat layout, or none. Every case starts from
 * one healthy context of two Macs, A with two screens and B with one, and a row changes either the
 * seats or that context. Several rows break two rules at once, which fixes the order in which
 * problems are reported. Further tests pin the short problem descriptions and the way a context
 * derives its screens and compares.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshLayoutHealth.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;
using Problem = MeshLayoutHealth::Problem;

namespace ferrovel {
// Uses the shortened description, so two problems that differ only in the later characters of an
// ID look alike in a failure message.
inline void PrintTo(const MeshLayoutHealth::Problem& p, std::ostream* os) {
    *os << p.description();
}
}  // namespace ferrovel

namespace {

const ScreenID screenA1 = sid("A", "U1", "1:1:1"), screenA2 = sid("A", "U2", "2:2:2");

// Returns a fresh value on each call, so a case can alter its context without affecting the next
// one.
MeshLayoutContext baseContext() {
    MeshLayoutContext context;
    for (const ScreenID& s : {screenA1, screenA2, panelB})
        context.sizes[s] = ScreenSize{100, 100};
    // Frames are in each Mac's own coordinates, which is why screenA1 and panelB can both start at
    // 0,0. Only distances between frames of the same Mac mean anything.
    context.frames = {
        {screenA1, Rect{0, 0, 100, 100}}, {screenA2, Rect{100, 0, 100, 100}}, {panelB, Rect{0, 0, 100, 100}}};
    context.selfMachine = MachineID("A");
    context.liveMachines = {MachineID("A"), MachineID("B")};
    // This Mac is not in its own paired set; the set names its partners.
    context.pairedMachines = {MachineID("B")};
    return context;
}

}  // namespace

// The order is: no sizes, unseated screen, invalid geometry, seats that differ from a Mac's own
// arrangement, too few live Macs, partition.
TEST(MeshLayoutHealth, ReportsTheFirstFailingTestInOrder) {
    // A's screens sit side by side as in their frames, and B lies directly below screenA1, sharing
    // its full 100-point edge.
    const std::vector<MeshSeat> healthy{seatAt(screenA1, 0, 0), seatAt(screenA2, 100, 0),
                                        seatAt(panelB, 0, 100)};
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        // A null entry becomes an empty function, which must be tested before the call because
        // calling it would throw.
        std::function<void(MeshLayoutContext&)> change;
        std::optional<Problem> expected;
    };
    // The overlapping row without panelB reports the unseated screen, so that test comes first.
    // Distances are compared within a Mac: 100.4 against the frame's 100 passes, while 100.5, off
    // by exactly 0.5, is incongruent. A coordinate of 100001 is invalid although nothing overlaps.
    // A screen without a frame makes its Mac incongruent even when it is that Mac's only screen.
    const Case cases[] = {
        {"healthy", healthy, nullptr, std::nullopt},
        {"empty seats, empty sizes", {}, [](MeshLayoutContext& c) { c.sizes.clear(); }, Problem::invalid()},
        {"empty seats", {}, nullptr, Problem::unseated(screenA1)},
        {"unseated and overlapping",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 50, 0)},
         nullptr,
         Problem::unseated(panelB)},
        {"older identity still seats its screen",
         {seatAt(sid("A", "U1", "9:9:9"), 0, 0), seatAt(screenA2, 100, 0), seatAt(panelB, 0, 100)},
         nullptr,
         std::nullopt},
        {"ambiguous fallback never seats loosely",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 100, 0), seatAt(sid("B", "X", "builtin"), 0, 100)},
         [](MeshLayoutContext& c) {
             // Swaps B's measured screen for one without a middle part, so a seat of the same
             // machine with other parts must not be accepted for it.
             c.sizes.erase(panelB);
             c.sizes[sid("B", "", "0:0:0")] = ScreenSize{100, 100};
         },
         Problem::unseated(sid("B", "", "0:0:0"))},
        {"overlap",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 100, 0), seatAt(panelB, 50, 50)},
         nullptr,
         Problem::invalid()},
        {"coordinate beyond the maximum",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 100, 0), seatAt(panelB, 0, 100001)},
         nullptr,
         Problem::invalid()},
        {"0.4 points off the local arrangement",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 100.4, -0.4), seatAt(panelB, 0, 100)},
         nullptr,
         std::nullopt},
        {"0.5 points off",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 100.5, 0), seatAt(panelB, 0, 100)},
         nullptr,
         Problem::incongruent(MachineID("A"))},
        {"a missing local frame", healthy, [](MeshLayoutContext& c) { c.frames.erase(screenA2); },
         Problem::incongruent(MachineID("A"))},
        {"a single screen without a frame", healthy, [](MeshLayoutContext& c) { c.frames.erase(panelB); },
         Problem::incongruent(MachineID("B"))},
        {"this Mac absent from sizes",
         {seatAt(panelB, 0, 100)},
         [](MeshLayoutContext& c) {
             // A remains in the live set, but without measured screens it does not count toward
             // the two Macs required.
             c.sizes.erase(screenA1);
             c.sizes.erase(screenA2);
         },
         Problem::tooFewLiveMachines()},
        {"the peer not live", healthy, [](MeshLayoutContext& c) { c.liveMachines = {MachineID("A")}; },
         Problem::tooFewLiveMachines()},
        {"this Mac not live", healthy,
         [](MeshLayoutContext& c) {
             // Two machines are live here, but this Mac is not one of them and C has no measured
             // screen.
             c.liveMachines = {MachineID("B"), MachineID("C")};
         },
         Problem::tooFewLiveMachines()},
        {"a Mac that is not live never partitions",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 100, 0), seatAt(panelB, 0, 100), seatAt(panelC, 5000, 0)},
         [](MeshLayoutContext& c) {
             // C is measured and seated far off at 5000, but it is not live, so its distance does
             // not matter.
             c.sizes[builtin("C")] = ScreenSize{100, 100};
             c.frames[builtin("C")] = Rect{0, 0, 100, 100};
         },
         std::nullopt},
        {"the same Mac live is cut off",
         {seatAt(screenA1, 0, 0), seatAt(screenA2, 100, 0), seatAt(panelB, 0, 100), seatAt(panelC, 5000, 0)},
         [](MeshLayoutContext& c) {
             c.sizes[builtin("C")] = ScreenSize{100, 100};
             c.frames[builtin("C")] = Rect{0, 0, 100, 100};
             // Being live is what brings C into the reachability test. It is paired as well, so
             // the distance alone cuts it off.
             c.liveMachines.insert(MachineID("C"));
             c.pairedMachines.insert(MachineID("C"));
         },
         Problem::partitioned()},
        {"an unpaired live neighbour", healthy, [](MeshLayoutContext& c) { c.pairedMachines.clear(); },
         Problem::partitioned()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop, so changes made by one row do not carry over.
        MeshLayoutContext context = baseContext();
        if (c.change)
            c.change(context);
        EXPECT_EQ(MeshLayoutHealth::problem(c.seats, context), c.expected);
    }
}

// Machine IDs are cut to six characters and the second ID part to eight. Shorter values stay
// whole, and an empty part still leaves the colon.
TEST(MeshLayoutHealth, DescriptionsAreFixed) {
    EXPECT_EQ(Problem::unseated(sid("ABCDEFGH", "1234567890", "f")).description(),
              "unseated ABCDEF:12345678");
    EXPECT_EQ(Problem::unseated(sid("A", "", "builtin")).description(), "unseated A:");
    EXPECT_EQ(Problem::incongruent(MachineID("ABCDEFGH")).description(), "incongruent ABCDEF");
    // The text is overlap for every invalid layout, including those with no sizes or a coordinate
    // that is too large.
    EXPECT_EQ(Problem::invalid().description(), "overlap");
    EXPECT_EQ(Problem::tooFewLiveMachines().description(), "fewer than two live Macs");
    EXPECT_EQ(Problem::partitioned().description(), "partitioned");
}

TEST(MeshLayoutContext, ScreensComeFromTheSizesAlone) {
    MeshLayoutContext context = baseContext();
    // Z has a frame but no size, so it must not appear among the screens.
    context.frames[builtin("Z")] = Rect{0, 0, 1, 1};
    EXPECT_EQ(context.screens(), MeshScreenSet({panelB, screenA2, screenA1}));
    EXPECT_EQ(context, context);
    MeshLayoutContext other = context;
    // The copy differs only in its live machines, which shows that this field takes part in the
    // comparison.
    other.liveMachines.insert(MachineID("Q"));
    EXPECT_NE(other, context);
}
