/*
 * Checks how a recall is decided after a settle: who may act, which remembered layout is taken,
 * and why the others are refused. A decision passes through membership, changed screens, recaller
 * and document before candidates are looked at, then tries these in order of preference. The
 * outcome is either a recall with its seats and source entry or a skip with a reason. Fixtures
 * describe the view from A, where B has just gained a second screen below its first. The final
 * test covers the helpers that apply placements and compare seats.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshLayoutRecall.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;
using Recall = MeshLayoutRecall;
using Skip = MeshLayoutRecall::Skip;

namespace ferrovel {
// GoogleTest finds this through argument-dependent lookup, so it has to stay in this namespace; in
// the unnamed one below, failures would not use it. A decision that is not a skip is taken to be a
// recall, whose pointer is then used without a check.
inline void PrintTo(const MeshLayoutRecall::Decision& d, std::ostream* os) {
    if (const auto* s = d.asSkip())
        *os << "skip " << s->description();
    else
        *os << "recall of " << d.asRecall()->seats.size() << " seats";
}
}  // namespace ferrovel

namespace {

std::set<MachineID> recallMacs(std::initializer_list<const char*> ids) {
    std::set<MachineID> result;
    for (const char* id : ids)
        result.insert(MachineID(id));
    return result;
}

// Passing no earlier screens stands for a first settle, which differs from an earlier settle with
// an empty set.
MeshSettle::Settled settled(std::vector<ScreenID> now, std::optional<std::vector<ScreenID>> before) {
    return MeshSettle::Settled{MeshScreenSet(now),
                               before ? std::optional<MeshScreenSet>(MeshScreenSet(*before)) : std::nullopt};
}

// A (this Mac) with its panel; B with b1, and b2 below it, newly plugged in.
const ScreenID screenB1 = sid("B", "B1", "1:1:1"), screenB2 = sid("B", "B2", "2:2:2");

MeshLayoutContext recallContext() {
    MeshLayoutContext ctx;
    for (const ScreenID& s : {panelA, screenB1, screenB2})
        ctx.sizes[s] = ScreenSize{100, 100};
    // B's second screen lies 100 below its first. Seats for B must keep that offset of (0,100) to
    // count as congruent.
    ctx.frames = {
        {panelA, Rect{0, 0, 100, 100}}, {screenB1, Rect{0, 0, 100, 100}}, {screenB2, Rect{0, 100, 100, 100}}};
    ctx.selfMachine = MachineID("A");
    ctx.liveMachines = recallMacs({"A", "B"});
    ctx.pairedMachines = recallMacs({"B"});
    return ctx;
}

// A is unchanged and B has gained a screen, so with both live A is the recaller and a recall is
// possible. The candidate tests start from this settle.
const MeshSettle::Settled plugged =
    settled({panelA, screenB1, screenB2}, std::vector<ScreenID>{panelA, screenB1});

// Remembers these seats for the set of their screens.
void remember(MeshLayoutMemory& memory, std::vector<MeshSeat> seats) {
    std::vector<ScreenID> screens;
    for (const MeshSeat& s : seats)
        screens.push_back(s.screen);
    // Recording without replacement means each call on one memory needs a different screen set. A
    // second layout for the same set would be refused and fail the assertion.
    ASSERT_TRUE(memory.record(MeshScreenSet(screens), MeshArrangement(seats, MeshStamp::zero()), false));
}

// A's right edge meets B's first screen at x = 100, and B's second sits 100 below it, as in the
// frames.
const std::vector<MeshSeat> healthySeats{seatAt(panelA, 0, 0), seatAt(screenB1, 100, 0),
                                         seatAt(screenB2, 100, 100)};
// B's screens are 100 high but only 50 apart, so they overlap. The extra seat for C makes this a
// different screen set from healthySeats, so both fit in one memory; C is not among the current
// screens and plays no part in the placement.
const std::vector<MeshSeat> overlappingSeats{seatAt(panelA, 0, 0), seatAt(screenB1, 100, 0),
                                             seatAt(screenB2, 100, 50), seatAt(panelC, 900, 0)};
// B's second seat is offset by (200,100) from the first, while the frames say (0,100). Nothing
// overlaps, so the mismatch with B's real arrangement is the fault found.
const std::vector<MeshSeat> incongruentSeats{seatAt(panelA, 0, 0), seatAt(screenB1, 100, 0),
                                             seatAt(screenB2, 300, 100)};

}  // namespace

TEST(MeshLayoutRecall, TheRecallerIsTheSmallestLiveUnchangedMac) {
    const ScreenID bMoved = sid("B", "X", "9:9:9"), aMoved = sid("A", "X", "9:9:9");
    const std::vector<ScreenID> before{builtin("A"), builtin("B"), builtin("C")};
    struct Case {
        const char* what;
        std::vector<ScreenID> now;
        std::set<MachineID> live;
        std::optional<MachineID> recaller;
    };
    // Unchanged Macs are preferred, and the smallest live one among them acts. If every Mac
    // changed, the choice falls back to the smallest live one, here A. In the fourth row B is the
    // smallest live Mac but has changed, so C acts. With nobody live there is no recaller.
    const Case cases[] = {
        {"B changed", {builtin("A"), bMoved, builtin("C")}, recallMacs({"A", "B", "C"}), MachineID("A")},
        {"A and B changed", {aMoved, bMoved, builtin("C")}, recallMacs({"A", "B", "C"}), MachineID("C")},
        {"all changed",
         {aMoved, bMoved, sid("C", "X", "9:9:9")},
         recallMacs({"A", "B", "C"}),
         MachineID("A")},
        {"A not live", {builtin("A"), bMoved, builtin("C")}, recallMacs({"B", "C"}), MachineID("C")},
        {"none live", {builtin("A"), bMoved, builtin("C")}, {}, std::nullopt},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        EXPECT_EQ(Recall::recaller(settled(cs.now, before), cs.live), cs.recaller);
    }
    // Without an earlier settle nobody can be called unchanged, yet a live Mac is still named.
    EXPECT_EQ(Recall::recaller(settled({builtin("B")}, std::nullopt), recallMacs({"B"})), MachineID("B"));
}

TEST(MeshLayoutRecall, RefusesBeforeLookingAtCandidates) {
    MeshLayoutMemory memory;
    // The memory holds a healthy layout for the plugged-in set, so those rows are refused by an
    // earlier check and not for want of a candidate.
    remember(memory, healthySeats);
    const MeshArrangement current({seatAt(panelA, 0, 0), seatAt(screenB1, 100, 0)}, MeshStamp{3, "B", ""});
    struct Case {
        const char* what;
        MeshSettle::Settled settled;
        std::set<MachineID> live;
        std::optional<MeshArrangement> current;
        Skip skip;
        const char* description;
    };
    // When several reasons apply the order matters: in the second row B also changed, but C
    // joining is reported. A Mac dropping out is no membership change; the remaining A shows the
    // same screens, so the result is "same screens". With B alone live, B is the recaller although
    // it changed, and A stands down.
    const Case cases[] = {
        {"first settle", settled({panelA, screenB1, screenB2}, std::nullopt), recallMacs({"A", "B"}), current,
         Skip::membershipChanged(), "membership changed"},
        {"a Mac joined, another changed",
         settled({panelA, screenB1, screenB2, panelC}, std::vector<ScreenID>{panelA, screenB1}),
         recallMacs({"A", "B", "C"}), current, Skip::membershipChanged(), "membership changed"},
        {"same screens", settled({panelA, screenB1}, std::vector<ScreenID>{panelA, screenB1}),
         recallMacs({"A", "B"}), current, Skip::screensUnchanged(), "same screens"},
        {"a Mac dropped out", settled({panelA}, std::vector<ScreenID>{panelA, screenB1}),
         recallMacs({"A", "B"}), current, Skip::screensUnchanged(), "same screens"},
        {"another recaller", plugged, recallMacs({"B"}), current, Skip::notRecaller(MachineID("B")),
         "not recaller (B)"},
        {"nobody live", plugged, {}, current, Skip::notRecaller(std::nullopt), "not recaller (none)"},
        {"no document", plugged, recallMacs({"A", "B"}), std::nullopt, Skip::noDocument(), "no document"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MeshLayoutContext ctx = recallContext();
        ctx.liveMachines = cs.live;
        // Gives C's panel a size for the row in which C joins. The other rows do not show that
        // screen.
        ctx.sizes[panelC] = ScreenSize{100, 100};
        const auto decision = Recall::decide(cs.settled, memory, cs.current, ctx);
        EXPECT_EQ(decision, Recall::Decision::skip(cs.skip));
        EXPECT_EQ(cs.skip.description(), cs.description);
    }
    // The ID is cut to its first six characters in the description, while the skip itself holds
    // the full one.
    EXPECT_EQ(Recall::Decision::skip(Skip::notRecaller(MachineID("ABCDEFGHIJ"))).asSkip()->description(),
              "not recaller (ABCDEF)");
    // Passes every earlier check, so the empty memory is what stops it.
    EXPECT_EQ(Recall::decide(plugged, MeshLayoutMemory{}, current, recallContext()),
              Recall::Decision::skip(Skip::noCandidate()));
}

TEST(MeshLayoutRecall, RecallsTheFirstHealthyCandidateThatKeepsThisMacReachable) {
    // B's first screen touches A, so A can be reached now. The second screen is not seated yet,
    // and a recall would add it.
    const MeshArrangement reachableNow({seatAt(panelA, 0, 0), seatAt(screenB1, 100, 0)},
                                       MeshStamp{3, "B", ""});
    // B starts at x = 500, leaving a gap of 400 after A's right edge, so A is cut off and a recall
    // has no reachability to lose.
    const MeshArrangement strandedNow(
        {seatAt(panelA, 0, 0), seatAt(screenB1, 500, 0), seatAt(screenB2, 500, 100)}, MeshStamp{3, "B", ""});
    {
        SCOPED_TRACE("already in place");
        MeshLayoutMemory memory;
        remember(memory, healthySeats);
        // Offsets of 0.4 from the remembered seats count as the same place, so no recall is issued
        // for a move nobody would see.
        const MeshArrangement inPlace(
            {seatAt(panelA, 0, 0), seatAt(screenB1, 100.4, 0), seatAt(screenB2, 100, 100.4)}, {});
        EXPECT_EQ(Recall::decide(plugged, memory, inPlace, recallContext()),
                  Recall::Decision::skip(Skip::alreadyInPlace()));
    }
    {
        SCOPED_TRACE("the best overlaps, the second is healthy");
        MeshLayoutMemory memory;
        remember(memory, healthySeats);
        remember(memory, overlappingSeats);  // more recent, so first
        const auto decision = Recall::decide(plugged, memory, reachableNow, recallContext());
        ASSERT_NE(decision.asRecall(), nullptr);
        EXPECT_EQ(decision.asRecall()->seats, healthySeats);
        EXPECT_EQ(decision.asRecall()->entry, MeshScreenSet({panelA, screenB1, screenB2}));
    }
    {
        SCOPED_TRACE("two unhealthy: the second's problem");
        MeshLayoutMemory memory;
        remember(memory, incongruentSeats);
        remember(memory, overlappingSeats);
        // The overlapping layout is more recent and fails first, then the incongruent one. The
        // skip carries the problem of the last candidate tried, not of the preferred one.
        EXPECT_EQ(
            Recall::decide(plugged, memory, reachableNow, recallContext()),
            Recall::Decision::skip(Skip::unhealthy(MeshLayoutHealth::Problem::incongruent(MachineID("B")))));
    }
    {
        SCOPED_TRACE("a stranded document takes the first healthy candidate");
        MeshLayoutMemory memory;
        remember(memory, healthySeats);
        const auto decision = Recall::decide(plugged, memory, strandedNow, recallContext());
        ASSERT_NE(decision.asRecall(), nullptr);
        EXPECT_EQ(decision.asRecall()->seats, healthySeats);
    }
    {
        SCOPED_TRACE("a reachable document is not traded for one that strands this Mac");
        // b1 is seated under an older identity that this Mac cannot measure: the layout is healthy (b1's
        // seat is found by isSameScreen), but only b2 would be measured, and it touches A at a corner.
        const ScreenID b1Old = sid("B", "B1", "7:7:7");
        // B's second screen fills A's right edge from y = 0 to 100, so A is reachable through a
        // screen it can measure.
        const MeshArrangement current(
            {seatAt(panelA, 0, 0), seatAt(b1Old, 100, -100), seatAt(screenB2, 100, 0)}, {});
        MeshLayoutMemory memory;
        // Once applied, B's second screen covers x from -100 to 0 and y from 100 to 200, meeting A
        // just at the point (0,100). The first one would touch A's whole left edge, but its seat
        // keeps the unmeasured identity.
        remember(memory, {seatAt(panelA, 0, 0), seatAt(screenB1, -100, 0), seatAt(screenB2, -100, 100)});
        EXPECT_EQ(Recall::decide(plugged, memory, current, recallContext()),
                  Recall::Decision::skip(Skip::losesReachable()));
    }
}

TEST(MeshLayoutRecall, PlacementsMoveSeatsInPlaceAndAppendTheRest) {
    // Shares UUID B1 with screenB1 and differs in the fallback, so the placement for screenB1 has
    // to find this seat by the looser match.
    const ScreenID older = sid("B", "B1", "7:7:7");
    const std::vector<MeshSeat> moved =
        Recall::applyPlacement({seatAt(older, 5, 5), seatAt(panelA, 0, 0)},
                               {{screenB1, {100, 0}}, {screenB2, {100, 100}}, {panelA, {1, 1}}});
    // The matched seat moves to (100,0) but keeps its older identity, so the document is not given
    // a second seat for one screen. B's second screen had no seat and is added. The placement is
    // an unordered map and A comes first though it was second in the input, so the result order
    // follows neither.
    EXPECT_EQ(moved, (std::vector<MeshSeat>{seatAt(panelA, 1, 1), seatAt(older, 100, 0),
                                            seatAt(screenB2, 100, 100)}));

    // Seat order does not matter, and differences up to 0.49 are accepted here; the next check
    // shows that 0.5 is already a move.
    EXPECT_TRUE(Recall::equivalent({seatAt(panelA, 0, 0), seatAt(screenB1, 1, 1)},
                                   {seatAt(screenB1, 1.49, 0.51), seatAt(panelA, -0.4, 0)}));
    EXPECT_FALSE(Recall::equivalent({seatAt(panelA, 0, 0)}, {seatAt(panelA, 0.5, 0)}));
    EXPECT_FALSE(Recall::equivalent({seatAt(panelA, 0, 0)}, {seatAt(older, 0, 0)}));
    // A NaN coordinate is not equivalent even to itself, so such a layout cannot pass as already
    // in place.
    EXPECT_FALSE(Recall::equivalent({seatAt(panelA, kNaN, 0)}, {seatAt(panelA, kNaN, 0)}));
    // The shorter list matches in full, but the extra seat makes the layouts differ.
    EXPECT_FALSE(Recall::equivalent({seatAt(panelA, 0, 0)}, {seatAt(panelA, 0, 0), seatAt(screenB1, 0, 0)}));
}
