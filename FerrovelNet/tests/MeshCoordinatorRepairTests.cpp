#include <gtest/gtest.h>

#include "FerrovelNet/tests/MeshCoordinatorTestSupport.h"

using namespace mesh_test;
using Coordinator = MeshArrangementCoordinator;
using Effect = Coordinator::Effect;
using Fix = Coordinator::ReachabilityFix;

namespace {

const std::string em = "\xE2\x80\x94";

std::set<MachineID> macs(std::initializer_list<const char*> ids) {
    std::set<MachineID> result;
    for (const char* id : ids)
        result.insert(MachineID(id));
    return result;
}

ScreenSizeMap squares(std::initializer_list<ScreenID> screens) {
    ScreenSizeMap sizes;
    for (const ScreenID& s : screens)
        sizes[s] = ScreenSize{100, 100};
    return sizes;
}

// A composed plane of one 100-point display per Mac, at the given offsets, with identities for all.
struct Plane {
    LayoutPlacement placement;
    std::map<DisplayRef, ScreenID> ids;
};

Plane plane(std::initializer_list<std::pair<const char*, Point>> macsAt) {
    Plane p;
    for (const auto& [id, offset] : macsAt) {
        const MachineID machine(id);
        p.placement.machines[machine] = Machine{machine, {Display{DisplayID(1), Rect{0, 0, 100, 100}, 2}}};
        p.placement.offsets[machine] = offset;
        p.ids[DisplayRef{machine, DisplayID(1)}] = builtin(id);
    }
    return p;
}

std::shared_ptr<Coordinator> coordinator(const std::string& self, const ScreenSizeMap& sizes,
                                         std::shared_ptr<RecordingMeshStore> store = nullptr) {
    auto c = Coordinator::make(store ? store : std::make_shared<RecordingMeshStore>(), self);
    c->updateConfiguration(sizes);
    return c;
}

}  // namespace

TEST(MeshCoordinatorSeeding, OnlyTheSeederSeedsOnceTheCompositionCoversEveryKnownMac) {
    const std::string alpha = "alpha-machine", bravo = "bravo-machine";
    const ScreenSizeMap both = squares({builtin(alpha), builtin(bravo)});
    const Plane pair = plane({{alpha.c_str(), {0, 0}}, {bravo.c_str(), {100, 0}}});
    const Plane alone = plane({{bravo.c_str(), {0, 0}}});
    {
        SCOPED_TRACE("no candidates, or another seeder: nothing and no trace");
        TraceCapture trace;
        const auto c = coordinator(bravo, both);
        EXPECT_EQ(c->seedIfNeeded(pair.placement, pair.ids, {}), Effect::none());
        EXPECT_EQ(Coordinator::make(std::make_shared<RecordingMeshStore>(), alpha)
                      ->seedIfNeeded(pair.placement, pair.ids, {alpha, bravo}),
                  Effect::none());
        EXPECT_TRUE(trace.messages().empty());
    }
    {
        SCOPED_TRACE("nothing composed, premature, then the seed");
        TraceCapture trace;
        const auto c = coordinator(bravo, both);
        EXPECT_EQ(c->seedIfNeeded(std::nullopt, pair.ids, {bravo}), Effect::none());
        EXPECT_EQ(c->seedIfNeeded(pair.placement, {}, {bravo}), Effect::none());
        EXPECT_EQ(c->seedIfNeeded(alone.placement, alone.ids, {alpha, bravo}), Effect::none());
        EXPECT_FALSE(c->didSeedThisLaunch());
        const Effect seeded = c->seedIfNeeded(pair.placement, pair.ids, {alpha, bravo});
        ASSERT_NE(seeded.document(), nullptr);
        EXPECT_EQ(seeded, Effect::broadcast(*c->current(), std::nullopt));
        EXPECT_EQ(seeded.document()->seats(),
                  (std::vector<MeshSeat>{seatAt(builtin(alpha), 0, 0), seatAt(builtin(bravo), 100, 0)}));
        EXPECT_EQ(seeded.document()->stamp.revision, 1u);
        EXPECT_TRUE(c->didSeedThisLaunch());
        EXPECT_EQ(c->seedEditorName(), bravo);
        const std::vector<std::string> lines = trace.messages();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "seed declined " + em + " nothing to compose yet");
        EXPECT_EQ(lines[1], "seed declined " + em + " nothing to compose yet");
        EXPECT_EQ(lines[2], "seed declined premature " + em + " composed [bravo-], know [alpha-,bravo-]");
        EXPECT_EQ(lines[3].rfind("commit rev=1 ", 0), 0u);
        EXPECT_EQ(lines[4], "seed \xE2\x86\x92 " + Coordinator::documentSummary(*seeded.document()));

        trace.clear();
        EXPECT_EQ(c->seedIfNeeded(pair.placement, pair.ids, {bravo}), Effect::none());
        EXPECT_TRUE(trace.messages().empty());
    }
    {
        SCOPED_TRACE("a composition covering more than is known is not premature");
        const auto c = coordinator(bravo, squares({builtin(bravo)}));
        EXPECT_FALSE(c->seedIfNeeded(pair.placement, pair.ids, {bravo}).isNone());
    }
    {
        SCOPED_TRACE("a refused seed can be tried again");
        TraceCapture trace;
        const auto c = coordinator(bravo, both);
        const Plane overlapping = plane({{alpha.c_str(), {0, 0}}, {bravo.c_str(), {50, 0}}});
        EXPECT_EQ(c->seedIfNeeded(overlapping.placement, overlapping.ids, {bravo}), Effect::none());
        EXPECT_EQ(trace.messages(),
                  (std::vector<std::string>{
                      "commit REFUSED " + em + " overlaps what this Mac can measure, seats=2",
                      "seed REFUSED " + em + " the composed plane overlaps what this Mac can measure"}));
        EXPECT_FALSE(c->didSeedThisLaunch());
        EXPECT_EQ(c->seedEditorName(), std::nullopt);
        EXPECT_FALSE(c->seedIfNeeded(pair.placement, pair.ids, {bravo}).isNone());
    }
    {
        SCOPED_TRACE("no seed once a document exists");
        const auto c = coordinator(bravo, both);
        ASSERT_FALSE(c->receive(intact({seatAt(builtin(alpha), 0, 0)}, 4, alpha), alpha).isNone());
        EXPECT_EQ(c->seedIfNeeded(pair.placement, pair.ids, {bravo}), Effect::none());
    }
}

TEST(MeshCoordinatorRepair, KeepsMatchingSeatsAndRemembersTheLiveScreens) {
    const ScreenID a1 = sid("A", "UUID-ONE-1", "1:1:1"), a2 = sid("A", "", "2:2:2");
    const ScreenFrameMap frames{{a1, Rect{0, 0, 100, 100}}, {a2, Rect{100, 0, 100, 100}}};
    const ScreenSizeMap sizes = squares({a1, a2});
    const MeshArrangement disagreeing = intact({seatAt(a1, 0, 0), seatAt(a2, 500, 0)}, 50, "B");
    // Own order (by sortKey) is a2, a1: a2's disagreeing seat comes first among the implied offsets.

    TraceCapture trace;
    const auto remembered = coordinator("A", sizes);
    ASSERT_TRUE(remembered->commitLocal({seatAt(a1, 0, 0), seatAt(a2, 100, 0)}).isCommitted());
    trace.clear();
    EXPECT_EQ(remembered->repairOwnSeats(frames, {}), Effect::none());
    EXPECT_TRUE(trace.messages().empty());

    // Later the seats disagree and nothing else can be measured: the remembered screens anchor the repair.
    ASSERT_FALSE(remembered->receive(disagreeing, "B").isNone());
    trace.clear();
    const Effect repaired = remembered->repairOwnSeats(frames, {});
    ASSERT_NE(repaired.document(), nullptr);
    // a2's empty UUID sorts it first; its label falls back to the fallback.
    // Neither offset reaches anybody, so the first remembered screen's (a2's) anchors the group.
    EXPECT_EQ(repaired.document()->seats(), (std::vector<MeshSeat>{seatAt(a2, 500, 0), seatAt(a1, 400, 0)}));
    EXPECT_EQ(trace.messages()[0],
              "repair " + em + " our seats re-seated to macOS geometry at (400,0) [A:2:2:2 A:UUID-ONE]");

    // A coordinator that never repaired defers and changes nothing.
    const auto fresh = coordinator("A", sizes);
    ASSERT_FALSE(fresh->receive(disagreeing, "B").isNone());
    trace.clear();
    EXPECT_EQ(fresh->repairOwnSeats(frames, {}), Effect::none());
    EXPECT_EQ(
        trace.messages(),
        std::vector<std::string>{"repair deferred " + em +
                                 " our screens' seats disagree and no other Mac can be measured yet [A:2:2:2 "
                                 "A:UUID-ONE]"});
    EXPECT_EQ(fresh->current(), disagreeing);

    // No document, or no measurable own screen: nothing.
    EXPECT_EQ(coordinator("A", sizes)->repairOwnSeats(frames, {}), Effect::none());
    EXPECT_EQ(remembered->repairOwnSeats({{builtin("B"), Rect{0, 0, 100, 100}}}, {}), Effect::none());
}

TEST(MeshCoordinatorRepair, MovesAnOverlappingGroupToTheClearSpotAndDocksWhenThatTouchesNothing) {
    const ScreenID a1 = sid("A", "U1", "1:1:1"), a2 = sid("A", "U2", "2:2:2"), b = builtin("B"),
                   c = builtin("C");
    // a2 is new on this Mac; beside a1 it would cover B's screen.
    const ScreenFrameMap frames{{a1, Rect{0, 0, 100, 100}}, {a2, Rect{100, 0, 100, 100}}};
    const ScreenSizeMap sizes = squares({a1, a2, b, c});
    const MeshArrangement doc = intact({seatAt(a1, 0, 0), seatAt(b, 150, 0), seatAt(c, 150, -300)}, 5, "B");
    struct Case {
        const char* what;
        std::set<MachineID> paired;
        std::vector<MeshSeat> expected;
        bool docked;
    };
    const Case cases[] = {
        {"no paired Macs: the clear spot",
         {},
         {seatAt(a1, 250, -300), seatAt(a2, 350, -300), seatAt(b, 150, 0), seatAt(c, 150, -300)},
         false},
        {"the clear spot touches only C: docked on top of B",
         macs({"B"}),
         {seatAt(a1, 150, -100), seatAt(a2, 250, -100), seatAt(b, 150, 0), seatAt(c, 150, -300)},
         true},
        {"the clear spot touches a paired Mac: kept",
         macs({"C"}),
         {seatAt(a1, 250, -300), seatAt(a2, 350, -300), seatAt(b, 150, 0), seatAt(c, 150, -300)},
         false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        TraceCapture trace;
        const auto coord = coordinator("A", sizes);
        ASSERT_FALSE(coord->receive(doc, "B").isNone());
        trace.clear();
        const Effect effect = coord->repairOwnSeats(frames, cs.paired);
        ASSERT_NE(effect.document(), nullptr);
        EXPECT_EQ(effect.document()->seats(), cs.expected);
        const auto lines = trace.messages();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0],
                  "repair " + em + " our seats re-seated to macOS geometry at (250,-300) [A:U1 A:U2]");
        EXPECT_EQ(lines[1] == "repair " + em +
                                  " the clear spot touched nothing; docked against a real neighbour instead",
                  cs.docked);
    }
}

TEST(MeshCoordinatorRepair, PlacesAnUnanchoredGroupAtTheOriginAndKeepsOlderIdentities) {
    {
        SCOPED_TRACE("no own seat, nothing else measurable");
        const ScreenID a = builtin("A");
        const auto coord = coordinator("A", squares({a}));
        ASSERT_FALSE(coord->receive(intact({seatAt(builtin("B"), 100, 40)}, 3, "B"), "B").isNone());
        const Effect effect = coord->repairOwnSeats({{a, Rect{-200, 50, 100, 100}}}, macs({"B"}));
        ASSERT_NE(effect.document(), nullptr);
        EXPECT_EQ(effect.document()->seats(),
                  (std::vector<MeshSeat>{seatAt(a, 0, 0), seatAt(builtin("B"), 100, 40)}));
    }
    {
        SCOPED_TRACE("a seat under an older identity moves in place; a new screen is appended");
        const ScreenID current = sid("A", "NEW", "builtin"), older = sid("A", "OLD", "builtin");
        const ScreenID added = sid("A", "U2", "2:2:2");
        const auto coord = coordinator("A", squares({current, added}));
        ASSERT_FALSE(coord->receive(intact({seatAt(older, 10, 10)}, 3, "B"), "B").isNone());
        const Effect effect =
            coord->repairOwnSeats({{current, Rect{0, 0, 100, 100}}, {added, Rect{0, 100, 100, 100}}}, {});
        ASSERT_NE(effect.document(), nullptr);
        EXPECT_EQ(effect.document()->seats(),
                  (std::vector<MeshSeat>{seatAt(older, 10, 10), seatAt(added, 10, 110)}));
    }
}

// C is linked only to the hub A, and learns B's screen only from the document, without its size. C's
// repair must not seat itself where B's screen may be: the hub measures both and would hold such a
// document as invalid forever while B and C applied it.
TEST(MeshCoordinatorRepair, KeepsClearOfScreensThisMacCannotMeasure) {
    const ScreenID a = builtin("A"), b = builtin("B"), c = builtin("C");
    const ScreenFrameMap cFrames{{c, Rect{0, 0, 100, 100}}};
    struct Case {
        const char* what;
        Point bAt;
        std::set<MachineID> paired;
        ScreenSizeMap cSizes;
        MeshSeat expected;
    };
    const Case cases[] = {
        {"B just right of A: left of every seat", {100, 0}, macs({"A"}), squares({a, c}), seatAt(c, -100, 0)},
        {"B below A, clear of the spot beyond A: kept",
         {0, 100},
         macs({"A"}),
         squares({a, c}),
         seatAt(c, 100, 0)},
        {"B left of A: left of B, not docked back beside A",
         {-100, 0},
         macs({"A"}),
         squares({a, c}),
         seatAt(c, -200, 0)},
        {"nothing measurable, A where the origin spot is: left of every seat",
         {100, 0},
         {},
         squares({c}),
         seatAt(c, -100, 0)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MeshBus bus;
        bus.add(coordinator("A", squares({a, b, c})));
        bus.add(coordinator("B", squares({a, b})));
        bus.add(coordinator("C", cs.cSizes));
        const MeshArrangement fromB = intact({seatAt(a, 0, 0), seatAt(b, cs.bAt.x, cs.bAt.y)}, 4, "B");
        ASSERT_EQ(bus.nodes["C"]->receive(fromB, "A"), Effect::broadcast(fromB, "A"));
        ASSERT_EQ(bus.nodes["A"]->receive(fromB, "B"), Effect::broadcast(fromB, "B"));

        const Effect repaired = bus.nodes["C"]->repairOwnSeats(cFrames, cs.paired);
        ASSERT_NE(repaired.document(), nullptr);
        EXPECT_EQ(repaired.document()->seat(c), (Point{cs.expected.x, cs.expected.y}));
        EXPECT_EQ(bus.nodes["A"]->receive(*repaired.document(), "C"),
                  Effect::broadcast(*repaired.document(), "C"));
        bus.carryOut("A", Effect::broadcast(*repaired.document(), "C"));
        bus.drainInOrder();
        for (const char* mac : {"A", "B"})
            EXPECT_EQ(bus.nodes[mac]->current(), *repaired.document()) << mac;
    }
}

TEST(MeshCoordinatorFixLayout, DocksAStrandedMacOrSaysWhyNot) {
    const ScreenID a = builtin("A"), b = builtin("B"), c = builtin("C");
    const ScreenFrameMap frames{{a, Rect{0, 0, 100, 100}}};
    const ScreenSizeMap sizes = squares({a, b, c});
    TraceCapture trace;
    {
        SCOPED_TRACE("no document");
        const auto coord = coordinator("A", sizes);
        EXPECT_EQ(coord->fixLayoutOnUserRequest(frames, macs({"B"})), Fix(Fix::NoDocument{}));
        EXPECT_EQ(trace.messages().back(), "fix-layout declined " + em + " no document yet");
        EXPECT_EQ(coord->reachabilityVerdict(macs({"B"})), MeshReachability::Verdict::undecidable);
        EXPECT_EQ(coord->connectivityVerdict(macs({"B"})), MeshReachability::Connectivity::undecidable());
    }
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        std::set<MachineID> paired;
        const char* fix;
        const char* lastTrace;  // null: no trace of the fix
        bool commits;
    };
    const Case cases[] = {
        {"reachable", {seatAt(a, 0, 0), seatAt(b, 100, 0)}, macs({"B"}), "notStranded", nullptr, false},
        {"undecidable",
         {seatAt(a, 0, 0)},
         macs({"B"}),
         "undecidable",
         "fix-layout declined \xE2\x80\x94 cannot measure another Mac",
         false},
        {"only unpaired neighbours",
         {seatAt(a, 0, 0), seatAt(c, 500, 0)},
         macs({"B"}),
         "nothingToDock",
         "fix-layout declined \xE2\x80\x94 no measurable pinned neighbour to dock against",
         false},
        {"the dock lands where we are",
         {seatAt(a, 200, 0), seatAt(b, 0, 0), seatAt(c, 100, 0)},
         macs({"B"}),
         "stillStranded",
         "fix-layout \xE2\x80\x94 the dock lands where we already are, still no seam",
         false},
        {"docked",
         {seatAt(a, 900, 0), seatAt(b, 0, 0)},
         macs({"B"}),
         "repaired",
         "fix-layout \xE2\x86\x92 docked seats=2",
         true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        auto store = std::make_shared<RecordingMeshStore>();
        const auto coord = coordinator("A", sizes, store);
        const MeshArrangement doc = intact(cs.seats, 7, "B");
        ASSERT_FALSE(coord->receive(doc, "B").isNone());
        const size_t writes = store->writeCount();
        trace.clear();
        const Fix fix = coord->fixLayoutOnUserRequest(frames, cs.paired);
        EXPECT_EQ(fix.kindName(), std::string(cs.fix));
        const auto lines = trace.messages();
        if (cs.lastTrace) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(cs.commits ? lines[0] : lines.back(), cs.lastTrace);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        EXPECT_EQ(store->writeCount(), writes + (cs.commits ? 1 : 0));
        if (cs.commits) {
            EXPECT_EQ(fix.effect(), Effect::broadcast(*coord->current(), std::nullopt));
            EXPECT_EQ(coord->reachabilityVerdict(cs.paired), MeshReachability::Verdict::reachable);
        } else {
            EXPECT_EQ(fix.effect(), Effect::none());
            EXPECT_EQ(coord->current(), doc);
        }
    }
}

// B's seat lies far from A's: B's repair keeps it (it agrees with B's own geometry), B's fix docks it
// against A, and A ends with B's docked document.
TEST(MeshCoordinatorFixLayout, TwoMacsEndWithTheDockedDocument) {
    const ScreenID a = builtin("A"), b = builtin("B");
    const ScreenSizeMap sizes = squares({a, b});
    MeshBus bus;
    bus.add(coordinator("A", sizes));
    bus.add(coordinator("B", sizes));
    const auto outcome = bus.nodes["A"]->commitLocal({seatAt(a, 0, 0), seatAt(b, 1000, 0)});
    bus.carryOut("A", outcome.effect());
    bus.drainInOrder();
    ASSERT_EQ(bus.nodes["B"]->current(), bus.nodes["A"]->current());

    const ScreenFrameMap bFrames{{b, Rect{0, 0, 100, 100}}};
    EXPECT_EQ(bus.nodes["B"]->repairOwnSeats(bFrames, macs({"A"})), Effect::none());
    EXPECT_EQ(bus.nodes["B"]->reachabilityVerdict(macs({"A"})), MeshReachability::Verdict::stranded);
    const Fix fix = bus.nodes["B"]->fixLayoutOnUserRequest(bFrames, macs({"A"}));
    ASSERT_EQ(fix.kindName(), std::string("repaired"));
    bus.carryOut("B", fix.effect());
    bus.drainInOrder();
    EXPECT_EQ(bus.nodes["A"]->current(), bus.nodes["B"]->current());
    EXPECT_EQ(bus.nodes["A"]->current()->seats(),
              (std::vector<MeshSeat>{seatAt(a, 0, 0), seatAt(b, 100, 0)}));
    EXPECT_TRUE(bus.nodes["A"]->connectivityVerdict(macs({"B"})).isConnected());
}

// Only a seed that took in another Mac's screens merged anything the user should double-check.
TEST(MeshCoordinatorSeeding, RecordsWhetherTheSeedTookInAnotherMac) {
    const std::string alpha = "alpha-machine", bravo = "bravo-machine";
    {
        SCOPED_TRACE("this Mac alone, on a first start");
        const auto c = coordinator(bravo, squares({builtin(bravo)}));
        EXPECT_FALSE(c->seedTookInOtherMacs());
        const Plane alone = plane({{bravo.c_str(), {0, 0}}});
        ASSERT_FALSE(c->seedIfNeeded(alone.placement, alone.ids, {bravo}).isNone());
        EXPECT_TRUE(c->didSeedThisLaunch());
        EXPECT_FALSE(c->seedTookInOtherMacs());
    }
    {
        SCOPED_TRACE("this Mac and another");
        const auto c = coordinator(bravo, squares({builtin(alpha), builtin(bravo)}));
        const Plane pair = plane({{alpha.c_str(), {0, 0}}, {bravo.c_str(), {100, 0}}});
        ASSERT_FALSE(c->seedIfNeeded(pair.placement, pair.ids, {alpha, bravo}).isNone());
        EXPECT_TRUE(c->seedTookInOtherMacs());
    }
}
