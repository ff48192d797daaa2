#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshLayoutMemoryEngine.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;
using Engine = MeshLayoutMemoryEngine;
using Skip = MeshLayoutRecall::Skip;

namespace {

constexpr uint64_t s = 1'000'000'000ULL;
const std::string A = "alpha-mac", B = "bravo-mac", C = "charlie-mac";
const ScreenID a = builtin(A), b1 = sid(B, "B1", "1:1:1"), b2 = sid(B, "B2", "2:2:2"), c = builtin(C);

std::set<MachineID> ids(std::initializer_list<std::string> list) {
    std::set<MachineID> result;
    for (const std::string& id : list)
        result.insert(MachineID(id));
    return result;
}

// B's second display sits right of its first; C's panel is below A's.
MeshLayoutContext contextFor(const std::string& self, bool withB2,
                             std::set<MachineID> live = ids({A, B, C})) {
    MeshLayoutContext ctx;
    ctx.frames = {{a, Rect{0, 0, 100, 100}}, {b1, Rect{0, 0, 100, 100}}, {c, Rect{0, 0, 100, 100}}};
    for (const ScreenID& screen : {a, b1, c})
        ctx.sizes[screen] = ScreenSize{100, 100};
    if (withB2) {
        ctx.frames[b2] = Rect{100, 0, 100, 100};
        ctx.sizes[b2] = ScreenSize{100, 100};
    }
    ctx.selfMachine = MachineID(self);
    ctx.liveMachines = std::move(live);
    for (const std::string& id : {A, B, C})
        if (id != self)
            ctx.pairedMachines.insert(MachineID(id));
    return ctx;
}

const std::vector<MeshSeat> home{seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 200, 0), seatAt(c, 0, 100)};

MeshArrangement doc(std::vector<MeshSeat> seats, uint64_t revision) {
    return intact(std::move(seats), revision, A);
}

Engine::Evaluation onlyDeadline(uint64_t at) {
    Engine::Evaluation e;
    e.deadline = at;
    return e;
}

}  // namespace

TEST(MeshLayoutMemoryEngine, SettlesRemembersAndRecallsOnTheSmallestUnchangedMac) {
    TraceCapture trace;
    std::map<std::string, Engine> engines;
    for (const std::string& id : {A, B, C})
        engines.emplace(id, Engine(MeshLayoutMemory{}, MeshSettle::defaultWindow));
    const auto evaluateAll = [&](const std::optional<MeshArrangement>& current, bool withB2, uint64_t now) {
        std::map<std::string, Engine::Evaluation> results;
        for (auto& [id, engine] : engines)
            results[id] = engine.evaluate(Engine::Snapshot{current, contextFor(id, withB2)}, now);
        return results;
    };

    const MeshArrangement d0 = doc(home, 1);
    for (const auto& [id, e] : evaluateAll(d0, true, 0))
        EXPECT_EQ(e, onlyDeadline(4 * s)) << id;
    trace.clear();
    const auto first = evaluateAll(d0, true, 4 * s);
    const std::string key = contextFor(A, true).screens().key();
    for (const auto& [id, e] : first) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(e.settled);
        EXPECT_EQ(e.decision, MeshLayoutRecall::Decision::skip(Skip::membershipChanged()));
        EXPECT_EQ(e.recorded, key);
        EXPECT_EQ(e.deadline, std::nullopt);
        EXPECT_EQ(engines.at(id).memory().entries.size(), 1u);
    }
    const std::string described = "key=" + key + " machines=[alpha-:1,bravo-:2,charli:1]";
    const std::vector<std::string> expectedLines{"memory settled " + described + " changed=[]",
                                                 "memory skip key=" + key + " reason=membership changed",
                                                 "memory record " + described + " rev=1"};
    std::vector<std::string> threeTimes;
    for (int i = 0; i < 3; ++i)
        threeTimes.insert(threeTimes.end(), expectedLines.begin(), expectedLines.end());
    EXPECT_EQ(trace.messages(), threeTimes);

    // B unplugs its second display: a settle without a recall. Then the document moves that display's seat.
    evaluateAll(d0, false, 10 * s);
    for (const auto& [id, e] : evaluateAll(d0, false, 14 * s)) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(e.settled);
        EXPECT_EQ(e.recall(), std::nullopt);
    }
    const MeshArrangement d1 =
        doc({seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 200, 500), seatAt(c, 0, 100)}, 2);
    evaluateAll(d1, false, 15 * s);

    // B plugs it back: before the deadline only the deadline; at it, A alone recalls the remembered layout.
    for (const auto& [id, e] : evaluateAll(d1, true, 20 * s))
        EXPECT_EQ(e, onlyDeadline(24 * s)) << id;
    for (const auto& [id, e] : evaluateAll(d1, true, 22 * s))
        EXPECT_EQ(e, onlyDeadline(24 * s)) << id;
    const uint64_t usedBefore = engines.at(A).memory().entries.front().lastUsed;
    trace.clear();
    const auto back = evaluateAll(d1, true, 24 * s);
    ASSERT_TRUE(back.at(A).recall());
    EXPECT_EQ(*back.at(A).recall(), d0.seats());
    EXPECT_EQ(back.at(A).recorded, std::nullopt);
    EXPECT_GT(engines.at(A).memory().entries.front().lastUsed, usedBefore);
    for (const std::string& id : {B, C}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(back.at(id).decision, MeshLayoutRecall::Decision::skip(Skip::notRecaller(MachineID(A))));
    }
    const auto lines = trace.messages();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "memory skip key=" + key + " reason=not recaller (alpha-)"),
        2);
}

TEST(MeshLayoutMemoryEngine, RemembersOnlyHealthyLayoutsOfSeveralMacs) {
    {
        SCOPED_TRACE("one Mac");
        Engine engine(MeshLayoutMemory{}, 10);
        MeshLayoutContext ctx;
        ctx.sizes = {{a, {100, 100}}};
        ctx.frames = {{a, Rect{0, 0, 100, 100}}};
        ctx.selfMachine = MachineID(A);
        ctx.liveMachines = ids({A});
        const MeshArrangement only = doc({seatAt(a, 0, 0)}, 1);
        engine.evaluate({only, ctx}, 0);
        EXPECT_EQ(engine.evaluate({only, ctx}, 10).recorded, std::nullopt);
        EXPECT_EQ(engine.evaluate({doc({seatAt(a, 5, 0)}, 2), ctx}, 11).recorded, std::nullopt);
        EXPECT_TRUE(engine.memory().entries.empty());
    }
    {
        SCOPED_TRACE("overlapping at a settle and after an edit");
        Engine engine(MeshLayoutMemory{}, 10);
        const MeshArrangement overlapping =
            doc({seatAt(a, 0, 0), seatAt(b1, 50, 0), seatAt(b2, 150, 0), seatAt(c, 0, 100)}, 1);
        engine.evaluate({overlapping, contextFor(A, true)}, 0);
        EXPECT_EQ(engine.evaluate({overlapping, contextFor(A, true)}, 10).recorded, std::nullopt);
        const MeshArrangement stillOverlapping =
            doc({seatAt(a, 0, 0), seatAt(b1, 60, 0), seatAt(b2, 160, 0), seatAt(c, 0, 100)}, 2);
        EXPECT_EQ(engine.evaluate({stillOverlapping, contextFor(A, true)}, 11), Engine::Evaluation{});
        EXPECT_TRUE(engine.memory().entries.empty());
    }
    {
        SCOPED_TRACE("an edit while settled replaces the layout");
        Engine engine(MeshLayoutMemory{}, 10);
        engine.evaluate({doc(home, 1), contextFor(A, true)}, 0);
        ASSERT_TRUE(engine.evaluate({doc(home, 1), contextFor(A, true)}, 10).recorded);
        EXPECT_EQ(engine.evaluate({doc(home, 1), contextFor(A, true)}, 11), Engine::Evaluation{});
        const std::vector<MeshSeat> edited{seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 200, 0),
                                           seatAt(c, -100, 0)};
        const auto e = engine.evaluate({doc(edited, 2), contextFor(A, true)}, 12);
        EXPECT_EQ(e.recorded, contextFor(A, true).screens().key());
        ASSERT_EQ(engine.memory().entries.size(), 1u);
        EXPECT_EQ(engine.memory().entries[0].seats, MeshArrangement(edited, {}).seats());
        EXPECT_EQ(engine.memory().clock, 2u);
    }
    {
        SCOPED_TRACE("an observation that keeps changing never settles");
        Engine engine(MeshLayoutMemory{}, 10);
        for (uint64_t t = 0; t < 100; t += 5) {
            MeshLayoutContext ctx = contextFor(A, true);
            ctx.sizes[a] = ScreenSize{100.0 + static_cast<double>(t), 100};
            EXPECT_EQ(engine.evaluate({doc(home, 1), ctx}, t), onlyDeadline(t + 10)) << t;
        }
    }
}

TEST(MeshLayoutMemoryEngine, RetriesARefusedSettleWhenAnotherMacBecomesLive) {
    // B's screen now reports a new UUID (same fallback): B changed, and A is the recaller. C is live but
    // shows no screen, so until B is live too fewer than two live Macs take part.
    const ScreenID bOld = sid(B, "OLD", "builtin"), bNew = sid(B, "NEW", "builtin");
    const auto context = [&](const ScreenID& bScreen, std::set<MachineID> live) {
        MeshLayoutContext ctx;
        for (const ScreenID& screen : {a, bScreen}) {
            ctx.sizes[screen] = ScreenSize{100, 100};
            ctx.frames[screen] = Rect{0, 0, 100, 100};
        }
        ctx.selfMachine = MachineID(A);
        ctx.liveMachines = std::move(live);
        ctx.pairedMachines = ids({B, C});
        return ctx;
    };
    MeshLayoutMemory memory;
    ASSERT_TRUE(memory.record(MeshScreenSet({a, bOld}),
                              MeshArrangement({seatAt(a, 0, 0), seatAt(bOld, 100, 0)}, {}), false));
    const MeshArrangement scattered = doc({seatAt(a, 0, 0), seatAt(bOld, 500, 0)}, 3);
    const auto tooFew =
        MeshLayoutRecall::Decision::skip(Skip::unhealthy(MeshLayoutHealth::Problem::tooFewLiveMachines()));

    const auto settleRefused = [&](Engine& engine) {
        engine.evaluate({scattered, context(bOld, ids({A, C}))}, 0);
        engine.evaluate({scattered, context(bOld, ids({A, C}))}, 10);
        engine.evaluate({scattered, context(bNew, ids({A, C}))}, 20);
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, ids({A, C}))}, 30).decision, tooFew);
    };
    {
        SCOPED_TRACE("C leaves, returns, then B becomes live");
        TraceCapture trace;
        Engine engine(memory, 10);
        settleRefused(engine);
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, ids({A, C}))}, 31), Engine::Evaluation{});
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, ids({A}))}, 32), Engine::Evaluation{});
        trace.clear();
        const auto cBack = engine.evaluate({scattered, context(bNew, ids({A, C}))}, 33);
        EXPECT_EQ(cBack.decision, tooFew);
        EXPECT_EQ(trace.messages(),
                  std::vector<std::string>{"memory retry key=" + MeshScreenSet({a, bNew}).key() +
                                           " reason=unhealthy: fewer than two live Macs"});
        const auto bLive = engine.evaluate({scattered, context(bNew, ids({A, B, C}))}, 34);
        ASSERT_TRUE(bLive.recall());
        EXPECT_FALSE(bLive.settled);
        EXPECT_EQ(*bLive.recall(), MeshArrangement({seatAt(a, 0, 0), seatAt(bOld, 100, 0)}, {}).seats());
        // Recalled once: the retry is gone.
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, ids({A, B, C, "delta"}))}, 35),
                  Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("a document change drops the retry");
        Engine engine(memory, 10);
        settleRefused(engine);
        const MeshArrangement edited = doc({seatAt(a, 0, 0), seatAt(bOld, 600, 0)}, 4);
        EXPECT_EQ(engine.evaluate({edited, context(bNew, ids({A, C}))}, 31), Engine::Evaluation{});
        EXPECT_EQ(engine.evaluate({edited, context(bNew, ids({A, B, C}))}, 32), Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("forgetting a Mac drops the retry");
        Engine engine(memory, 10);
        settleRefused(engine);
        engine.forget(MachineID("nobody"));
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, ids({A, B, C}))}, 31), Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("not the recaller: no retry");
        Engine engine(memory, 10);
        const auto asC = [&](const ScreenID& bScreen, std::set<MachineID> live) {
            MeshLayoutContext ctx = context(bScreen, std::move(live));
            ctx.selfMachine = MachineID(C);
            ctx.pairedMachines = ids({A, B});
            return ctx;
        };
        engine.evaluate({scattered, asC(bOld, ids({A, C}))}, 0);
        engine.evaluate({scattered, asC(bOld, ids({A, C}))}, 10);
        engine.evaluate({scattered, asC(bNew, ids({A, C}))}, 20);
        EXPECT_EQ(engine.evaluate({scattered, asC(bNew, ids({A, C}))}, 30).decision,
                  MeshLayoutRecall::Decision::skip(Skip::notRecaller(MachineID(A))));
        EXPECT_EQ(engine.evaluate({scattered, asC(bNew, ids({A, B, C}))}, 31), Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("no candidate: no retry");
        Engine engine(MeshLayoutMemory{}, 10);
        engine.evaluate({scattered, context(bOld, ids({A, C}))}, 0);
        engine.evaluate({scattered, context(bOld, ids({A, C}))}, 10);
        engine.evaluate({scattered, context(bNew, ids({A, C}))}, 20);
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, ids({A, C}))}, 30).decision,
                  MeshLayoutRecall::Decision::skip(Skip::noCandidate()));
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, ids({A, B, C}))}, 31), Engine::Evaluation{});
    }
}
