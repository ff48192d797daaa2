#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshLayoutRecall.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;
using Recall = MeshLayoutRecall;
using Skip = Recall::Skip;

namespace ferrovel {
inline void PrintTo(const MeshLayoutRecall::Decision& d, std::ostream* os) {
    if (const auto* s = d.asSkip())
        *os << "skip " << s->description();
    else
        *os << "recall of " << d.asRecall()->seats.size() << " seats";
}
}  // namespace ferrovel

namespace {

std::set<MachineID> macs(std::initializer_list<const char*> ids) {
    std::set<MachineID> result;
    for (const char* id : ids)
        result.insert(MachineID(id));
    return result;
}

MeshSettle::Settled settled(std::vector<ScreenID> now, std::optional<std::vector<ScreenID>> before) {
    return MeshSettle::Settled{MeshScreenSet(now),
                               before ? std::optional<MeshScreenSet>(MeshScreenSet(*before)) : std::nullopt};
}

// A (this Mac) with its panel; B with b1, and b2 below it, newly plugged in.
const ScreenID a = builtin("A"), b1 = sid("B", "B1", "1:1:1"), b2 = sid("B", "B2", "2:2:2"), c = builtin("C");

MeshLayoutContext context() {
    MeshLayoutContext ctx;
    for (const ScreenID& s : {a, b1, b2})
        ctx.sizes[s] = ScreenSize{100, 100};
    ctx.frames = {{a, Rect{0, 0, 100, 100}}, {b1, Rect{0, 0, 100, 100}}, {b2, Rect{0, 100, 100, 100}}};
    ctx.selfMachine = MachineID("A");
    ctx.liveMachines = macs({"A", "B"});
    ctx.pairedMachines = macs({"B"});
    return ctx;
}

const MeshSettle::Settled plugged = settled({a, b1, b2}, std::vector<ScreenID>{a, b1});

// Remembers these seats for the set of their screens.
void remember(MeshLayoutMemory& memory, std::vector<MeshSeat> seats) {
    std::vector<ScreenID> screens;
    for (const MeshSeat& s : seats)
        screens.push_back(s.screen);
    ASSERT_TRUE(memory.record(MeshScreenSet(screens), MeshArrangement(seats, MeshStamp::zero()), false));
}

const std::vector<MeshSeat> healthy{seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 100, 100)};
const std::vector<MeshSeat> overlapping{seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 100, 50),
                                        seatAt(c, 900, 0)};
const std::vector<MeshSeat> incongruent{seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 300, 100)};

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
    const Case cases[] = {
        {"B changed", {builtin("A"), bMoved, builtin("C")}, macs({"A", "B", "C"}), MachineID("A")},
        {"A and B changed", {aMoved, bMoved, builtin("C")}, macs({"A", "B", "C"}), MachineID("C")},
        {"all changed", {aMoved, bMoved, sid("C", "X", "9:9:9")}, macs({"A", "B", "C"}), MachineID("A")},
        {"A not live", {builtin("A"), bMoved, builtin("C")}, macs({"B", "C"}), MachineID("C")},
        {"none live", {builtin("A"), bMoved, builtin("C")}, {}, std::nullopt},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        EXPECT_EQ(Recall::recaller(settled(cs.now, before), cs.live), cs.recaller);
    }
    EXPECT_EQ(Recall::recaller(settled({builtin("B")}, std::nullopt), macs({"B"})), MachineID("B"));
}

TEST(MeshLayoutRecall, RefusesBeforeLookingAtCandidates) {
    MeshLayoutMemory memory;
    remember(memory, healthy);
    const MeshArrangement current({seatAt(a, 0, 0), seatAt(b1, 100, 0)}, MeshStamp{3, "B", ""});
    struct Case {
        const char* what;
        MeshSettle::Settled settled;
        std::set<MachineID> live;
        std::optional<MeshArrangement> current;
        Skip skip;
        const char* description;
    };
    const Case cases[] = {
        {"first settle", settled({a, b1, b2}, std::nullopt), macs({"A", "B"}), current,
         Skip::membershipChanged(), "membership changed"},
        {"a Mac joined, another changed", settled({a, b1, b2, c}, std::vector<ScreenID>{a, b1}),
         macs({"A", "B", "C"}), current, Skip::membershipChanged(), "membership changed"},
        {"same screens", settled({a, b1}, std::vector<ScreenID>{a, b1}), macs({"A", "B"}), current,
         Skip::screensUnchanged(), "same screens"},
        {"a Mac dropped out", settled({a}, std::vector<ScreenID>{a, b1}), macs({"A", "B"}), current,
         Skip::screensUnchanged(), "same screens"},
        {"another recaller", plugged, macs({"B"}), current, Skip::notRecaller(MachineID("B")),
         "not recaller (B)"},
        {"nobody live", plugged, {}, current, Skip::notRecaller(std::nullopt), "not recaller (none)"},
        {"no document", plugged, macs({"A", "B"}), std::nullopt, Skip::noDocument(), "no document"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MeshLayoutContext ctx = context();
        ctx.liveMachines = cs.live;
        ctx.sizes[c] = ScreenSize{100, 100};
        const auto decision = Recall::decide(cs.settled, memory, cs.current, ctx);
        EXPECT_EQ(decision, Recall::Decision::skip(cs.skip));
        EXPECT_EQ(cs.skip.description(), cs.description);
    }
    EXPECT_EQ(Recall::Decision::skip(Skip::notRecaller(MachineID("ABCDEFGHIJ"))).asSkip()->description(),
              "not recaller (ABCDEF)");
    EXPECT_EQ(Recall::decide(plugged, MeshLayoutMemory{}, current, context()),
              Recall::Decision::skip(Skip::noCandidate()));
}

TEST(MeshLayoutRecall, RecallsTheFirstHealthyCandidateThatKeepsThisMacReachable) {
    const MeshArrangement reachableNow({seatAt(a, 0, 0), seatAt(b1, 100, 0)}, MeshStamp{3, "B", ""});
    const MeshArrangement strandedNow({seatAt(a, 0, 0), seatAt(b1, 500, 0), seatAt(b2, 500, 100)},
                                      MeshStamp{3, "B", ""});
    {
        SCOPED_TRACE("already in place");
        MeshLayoutMemory memory;
        remember(memory, healthy);
        const MeshArrangement inPlace({seatAt(a, 0, 0), seatAt(b1, 100.4, 0), seatAt(b2, 100, 100.4)}, {});
        EXPECT_EQ(Recall::decide(plugged, memory, inPlace, context()),
                  Recall::Decision::skip(Skip::alreadyInPlace()));
    }
    {
        SCOPED_TRACE("the best overlaps, the second is healthy");
        MeshLayoutMemory memory;
        remember(memory, healthy);
        remember(memory, overlapping);  // more recent, so first
        const auto decision = Recall::decide(plugged, memory, reachableNow, context());
        ASSERT_NE(decision.asRecall(), nullptr);
        EXPECT_EQ(decision.asRecall()->seats, healthy);
        EXPECT_EQ(decision.asRecall()->entry, MeshScreenSet({a, b1, b2}));
    }
    {
        SCOPED_TRACE("two unhealthy: the second's problem");
        MeshLayoutMemory memory;
        remember(memory, incongruent);
        remember(memory, overlapping);
        EXPECT_EQ(
            Recall::decide(plugged, memory, reachableNow, context()),
            Recall::Decision::skip(Skip::unhealthy(MeshLayoutHealth::Problem::incongruent(MachineID("B")))));
    }
    {
        SCOPED_TRACE("a stranded document takes the first healthy candidate");
        MeshLayoutMemory memory;
        remember(memory, healthy);
        const auto decision = Recall::decide(plugged, memory, strandedNow, context());
        ASSERT_NE(decision.asRecall(), nullptr);
        EXPECT_EQ(decision.asRecall()->seats, healthy);
    }
    {
        SCOPED_TRACE("a reachable document is not traded for one that strands this Mac");
        // b1 is seated under an older identity that this Mac cannot measure: the layout is healthy (b1's
        // seat is found by isSameScreen), but only b2 would be measured, and it touches A at a corner.
        const ScreenID b1Old = sid("B", "B1", "7:7:7");
        const MeshArrangement current({seatAt(a, 0, 0), seatAt(b1Old, 100, -100), seatAt(b2, 100, 0)}, {});
        MeshLayoutMemory memory;
        remember(memory, {seatAt(a, 0, 0), seatAt(b1, -100, 0), seatAt(b2, -100, 100)});
        EXPECT_EQ(Recall::decide(plugged, memory, current, context()),
                  Recall::Decision::skip(Skip::losesReachable()));
    }
}

TEST(MeshLayoutRecall, PlacementsMoveSeatsInPlaceAndAppendTheRest) {
    const ScreenID older = sid("B", "B1", "7:7:7");
    const std::vector<MeshSeat> moved = Recall::applyPlacement(
        {seatAt(older, 5, 5), seatAt(a, 0, 0)}, {{b1, {100, 0}}, {b2, {100, 100}}, {a, {1, 1}}});
    EXPECT_EQ(moved, (std::vector<MeshSeat>{seatAt(a, 1, 1), seatAt(older, 100, 0), seatAt(b2, 100, 100)}));

    EXPECT_TRUE(Recall::equivalent({seatAt(a, 0, 0), seatAt(b1, 1, 1)},
                                   {seatAt(b1, 1.49, 0.51), seatAt(a, -0.4, 0)}));
    EXPECT_FALSE(Recall::equivalent({seatAt(a, 0, 0)}, {seatAt(a, 0.5, 0)}));
    EXPECT_FALSE(Recall::equivalent({seatAt(a, 0, 0)}, {seatAt(older, 0, 0)}));
    EXPECT_FALSE(Recall::equivalent({seatAt(a, kNaN, 0)}, {seatAt(a, kNaN, 0)}));
    EXPECT_FALSE(Recall::equivalent({seatAt(a, 0, 0)}, {seatAt(a, 0, 0), seatAt(b1, 0, 0)}));
}
