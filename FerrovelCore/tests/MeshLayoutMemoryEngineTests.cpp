/*
 * Drives one layout engine per simulated Mac through a sequence of snapshots, each pairing a
 * shared seat document with that Mac's view of the screens, at hand-fed times. An observation has
 * to hold still for the settle window before the engine settles; it then decides on a recall and
 * may record the layout. Engines keep state between calls, so evaluations must run in rising time
 * order, and each expected value depends on the steps before it. Besides the returned evaluations,
 * the tests check the remembered entries and, in places, the captured trace lines.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshLayoutMemoryEngine.h"
#include "FerrovelCore/tests/MeshTestSupport.h"
#include "testsupport/Nanoseconds.h"

using namespace mesh_test;
using Engine = MeshLayoutMemoryEngine;
using Skip = MeshLayoutRecall::Skip;

namespace {

using ferrovel::nanoseconds::second;

// The names sort as alpha, bravo, charlie, and the recaller is the smallest eligible ID, so this
// order decides which Mac the tests expect to act. The trace cuts IDs to six characters, which is
// why alpha-mac appears as "alpha-" and charlie-mac as "charli". Constants in one source file are
// initialized from top to bottom, so these must stay above the screen IDs built from them.
const std::string alpha = "alpha-mac", bravo = "bravo-mac", charlie = "charlie-mac";
const ScreenID alphaPanel = builtin(alpha), bravo1 = sid(bravo, "B1", "1:1:1"),
               bravo2 = sid(bravo, "B2", "2:2:2"), charliePanel = builtin(charlie);

std::set<MachineID> machineSet(std::initializer_list<std::string> list) {
    std::set<MachineID> result;
    for (const std::string& id : list)
        result.insert(MachineID(id));
    return result;
}

// B's second display sits right of its first; C's panel is below A's.
MeshLayoutContext contextFor(const std::string& self, bool withB2,
                             std::set<MachineID> live = machineSet({alpha, bravo, charlie})) {
    // Frames are in each Mac's own coordinates, so three screens can sit at the origin without
    // conflict. Mesh positions come from the document's seats instead.
    MeshLayoutContext ctx;
    ctx.frames = {{alphaPanel, Rect{0, 0, 100, 100}},
                  {bravo1, Rect{0, 0, 100, 100}},
                  {charliePanel, Rect{0, 0, 100, 100}}};
    for (const ScreenID& screen : {alphaPanel, bravo1, charliePanel})
        ctx.sizes[screen] = ScreenSize{100, 100};
    // Frame and size are added together, so an unplugged display vanishes from both.
    if (withB2) {
        ctx.frames[bravo2] = Rect{100, 0, 100, 100};
        ctx.sizes[bravo2] = ScreenSize{100, 100};
    }
    ctx.selfMachine = MachineID(self);
    ctx.liveMachines = std::move(live);
    // A Mac is not listed among its own pairings, so the set depends on self while frames and
    // sizes do not.
    for (const std::string& id : {alpha, bravo, charlie})
        if (id != self)
            ctx.pairedMachines.insert(MachineID(id));
    return ctx;
}

// Healthy for contextFor with the second display: bravo's seats lie 100 apart in x, as its frames
// do, and charlie touches alpha's lower edge without overlapping it.
const std::vector<MeshSeat> homeSeats{seatAt(alphaPanel, 0, 0), seatAt(bravo1, 100, 0),
                                      seatAt(bravo2, 200, 0), seatAt(charliePanel, 0, 100)};

// The revision reappears as "rev=" in the record trace, so a test that matches trace lines depends
// on the number passed here.
MeshArrangement alphaDoc(std::vector<MeshSeat> seats, uint64_t revision) {
    return intact(std::move(seats), revision, alpha);
}

// Every other field keeps its default, so comparing a whole evaluation with this also asserts that
// nothing settled, was decided or was recorded.
Engine::Evaluation onlyDeadline(uint64_t at) {
    Engine::Evaluation e;
    e.deadline = at;
    return e;
}

}  // namespace

TEST(MeshLayoutMemoryEngine, SettlesRemembersAndRecallsOnTheSmallestUnchangedMac) {
    TraceCapture trace;
    std::map<std::string, Engine> engines;
    for (const std::string& id : {alpha, bravo, charlie})
        engines.emplace(id, Engine(MeshLayoutMemory{}, MeshSettle::defaultWindow));
    // The engines are captured by reference and advanced in place, so each call is one step for
    // the whole mesh, and calling it twice is not the same as calling it once. The three engines
    // get the same document and time; their contexts differ in which Mac is self.
    const auto evaluateAll = [&](const std::optional<MeshArrangement>& current, bool withB2, uint64_t now) {
        std::map<std::string, Engine::Evaluation> results;
        for (auto& [id, engine] : engines)
            results[id] = engine.evaluate(Engine::Snapshot{current, contextFor(id, withB2)}, now);
        return results;
    };

    const MeshArrangement d0 = alphaDoc(homeSeats, 1);
    for (const auto& [id, e] : evaluateAll(d0, true, 0))
        EXPECT_EQ(e, onlyDeadline(4 * second)) << id;
    // Drops anything traced while waiting, so the comparison below covers the settling step alone.
    trace.clear();
    const auto first = evaluateAll(d0, true, 4 * second);
    // One key serves for the three engines because it comes from the screens, which are the same
    // in each context whichever Mac is self.
    const std::string key = contextFor(alpha, true).screens().key();
    for (const auto& [id, e] : first) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(e.settled);
        // A first settle has no earlier screen set to compare with, so it cannot lead to a recall.
        // The layout is still recorded, which gives the later steps something to bring back.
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
    // Each engine traces settled, skip, record in that order before the next one runs. The lines
    // carry no self ID, so the three blocks are identical and the iteration order of the map does
    // not matter.
    for (int i = 0; i < 3; ++i)
        threeTimes.insert(threeTimes.end(), expectedLines.begin(), expectedLines.end());
    EXPECT_EQ(trace.messages(), threeTimes);

    // B unplugs its second display: a settle without a recall. Then the document moves that display's seat.
    evaluateAll(d0, false, 10 * second);
    for (const auto& [id, e] : evaluateAll(d0, false, 14 * second)) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(e.settled);
        EXPECT_EQ(e.recall(), std::nullopt);
    }
    // The second bravo display goes from (200,0) to (200,500) while unplugged. This makes the
    // document differ from the remembered layout, so the recall below can be told apart from
    // simply keeping the current seats.
    const MeshArrangement d1 = alphaDoc({seatAt(alphaPanel, 0, 0), seatAt(bravo1, 100, 0),
                                         seatAt(bravo2, 200, 500), seatAt(charliePanel, 0, 100)},
                                        2);
    evaluateAll(d1, false, 15 * second);

    // B plugs it back: before the deadline only the deadline; at it, A alone recalls the remembered layout.
    for (const auto& [id, e] : evaluateAll(d1, true, 20 * second))
        EXPECT_EQ(e, onlyDeadline(24 * second)) << id;
    // The repeated observation at 22 s leaves the deadline at 24 s, four seconds after the change
    // at 20 s. Were it counted from the latest call, it would read 26 s here and polling could
    // hold off a settle forever.
    for (const auto& [id, e] : evaluateAll(d1, true, 22 * second))
        EXPECT_EQ(e, onlyDeadline(24 * second)) << id;
    // The front entry is the two-display layout recorded at 4 s. Its use stamp is read before the
    // settle so that the recall can be seen to refresh it.
    const uint64_t usedBefore = engines.at(alpha).memory().entries.front().lastUsed;
    trace.clear();
    const auto back = evaluateAll(d1, true, 24 * second);
    ASSERT_TRUE(back.at(alpha).recall());
    // The seats come from d0 and not d1: the second display returns to (200,0) although the
    // current document has it at (200,500).
    EXPECT_EQ(*back.at(alpha).recall(), d0.seats());
    // The engine that recalls does not also record. Storing d1 here would overwrite the layout
    // being brought back.
    EXPECT_EQ(back.at(alpha).recorded, std::nullopt);
    EXPECT_GT(engines.at(alpha).memory().entries.front().lastUsed, usedBefore);
    // Bravo's own screens changed, so it is passed over. Charlie did not change but sorts after
    // alpha. Both name alpha as the recaller, so one Mac moves the seats rather than three at
    // once.
    for (const std::string& id : {bravo, charlie}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(back.at(id).decision,
                  MeshLayoutRecall::Decision::skip(Skip::notRecaller(MachineID(alpha))));
    }
    // Exactly two such lines are expected, from bravo and charlie; a third would mean alpha had
    // also stood down.
    const auto lines = trace.messages();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "memory skip key=" + key + " reason=not recaller (alpha-)"),
        2);
}

// A window of 10 keeps the times short: an observation first seen at 0 settles at 10, and an edit
// from 11 on arrives in the settled state. Recording is possible both at the settle and on such an
// edit, so the refusals are checked on both paths.
TEST(MeshLayoutMemoryEngine, RemembersOnlyHealthyLayoutsOfSeveralMacs) {
    {
        SCOPED_TRACE("one Mac");
        Engine engine(MeshLayoutMemory{}, 10);
        MeshLayoutContext ctx;
        ctx.sizes = {{alphaPanel, {100, 100}}};
        ctx.frames = {{alphaPanel, Rect{0, 0, 100, 100}}};
        ctx.selfMachine = MachineID(alpha);
        ctx.liveMachines = machineSet({alpha});
        const MeshArrangement only = alphaDoc({seatAt(alphaPanel, 0, 0)}, 1);
        engine.evaluate({only, ctx}, 0);
        EXPECT_EQ(engine.evaluate({only, ctx}, 10).recorded, std::nullopt);
        // The edit moves the panel to x = 5 after the settle, which takes the recording path for
        // edits; a single Mac is refused there too.
        EXPECT_EQ(engine.evaluate({alphaDoc({seatAt(alphaPanel, 5, 0)}, 2), ctx}, 11).recorded, std::nullopt);
        EXPECT_TRUE(engine.memory().entries.empty());
    }
    {
        SCOPED_TRACE("overlapping at a settle and after an edit");
        Engine engine(MeshLayoutMemory{}, 10);
        // Bravo's first screen covers x from 50 to 150 and alpha's panel 0 to 100, so they overlap
        // by 50. Bravo's seats stay 100 apart as in its frames, which leaves the overlap as the
        // defect under test.
        const MeshArrangement overlapping = alphaDoc({seatAt(alphaPanel, 0, 0), seatAt(bravo1, 50, 0),
                                                      seatAt(bravo2, 150, 0), seatAt(charliePanel, 0, 100)},
                                                     1);
        engine.evaluate({overlapping, contextFor(alpha, true)}, 0);
        EXPECT_EQ(engine.evaluate({overlapping, contextFor(alpha, true)}, 10).recorded, std::nullopt);
        const MeshArrangement stillOverlapping =
            alphaDoc({seatAt(alphaPanel, 0, 0), seatAt(bravo1, 60, 0), seatAt(bravo2, 160, 0),
                      seatAt(charliePanel, 0, 100)},
                     2);
        // An empty evaluation also means no new deadline: a document edit does not restart the
        // settle window, because the screens did not change.
        EXPECT_EQ(engine.evaluate({stillOverlapping, contextFor(alpha, true)}, 11), Engine::Evaluation{});
        EXPECT_TRUE(engine.memory().entries.empty());
    }
    {
        SCOPED_TRACE("an edit while settled replaces the layout");
        Engine engine(MeshLayoutMemory{}, 10);
        engine.evaluate({alphaDoc(homeSeats, 1), contextFor(alpha, true)}, 0);
        ASSERT_TRUE(engine.evaluate({alphaDoc(homeSeats, 1), contextFor(alpha, true)}, 10).recorded);
        EXPECT_EQ(engine.evaluate({alphaDoc(homeSeats, 1), contextFor(alpha, true)}, 11),
                  Engine::Evaluation{});
        // Charlie's panel moves from below alpha to its left edge, x from -100 to 0, so the edited
        // layout still touches and does not overlap.
        const std::vector<MeshSeat> edited{seatAt(alphaPanel, 0, 0), seatAt(bravo1, 100, 0),
                                           seatAt(bravo2, 200, 0), seatAt(charliePanel, -100, 0)};
        // The edit is recorded at once, with no second wait of 10.
        const auto e = engine.evaluate({alphaDoc(edited, 2), contextFor(alpha, true)}, 12);
        EXPECT_EQ(e.recorded, contextFor(alpha, true).screens().key());
        ASSERT_EQ(engine.memory().entries.size(), 1u);
        // The expected seats pass through MeshArrangement as well, so both sides have the seat
        // order that class yields.
        EXPECT_EQ(engine.memory().entries[0].seats, MeshArrangement(edited, {}).seats());
        // One tick for the first recording and one for the replacement. The repeat at 11 recorded
        // nothing and did not advance the clock.
        EXPECT_EQ(engine.memory().clock, 2u);
    }
    {
        SCOPED_TRACE("an observation that keeps changing never settles");
        Engine engine(MeshLayoutMemory{}, 10);
        for (uint64_t t = 0; t < 100; t += 5) {
            MeshLayoutContext ctx = contextFor(alpha, true);
            // The width grows with t while the screen IDs stay the same, so a size change alone
            // restarts the window. Steps of 5 against a window of 10 give deadlines 10, 15, 20 and
            // so on, each moved on before it is reached.
            ctx.sizes[alphaPanel] = ScreenSize{100.0 + static_cast<double>(t), 100};
            EXPECT_EQ(engine.evaluate({alphaDoc(homeSeats, 1), ctx}, t), onlyDeadline(t + 10)) << t;
        }
    }
}

TEST(MeshLayoutMemoryEngine, RetriesARefusedSettleWhenAnotherMacBecomesLive) {
    // B's screen now reports a new UUID (same fallback): B changed, and A is the recaller. C is live but
    // shows no screen, so until B is live too fewer than two live Macs take part.
    const ScreenID bOld = sid(bravo, "OLD", "builtin"), bNew = sid(bravo, "NEW", "builtin");
    // Builds alpha's view with a choice of bravo identity and live set. Charlie is paired but has
    // no screen here, so its being live does not add a Mac that takes part.
    const auto context = [&](const ScreenID& bScreen, std::set<MachineID> live) {
        MeshLayoutContext ctx;
        for (const ScreenID& screen : {alphaPanel, bScreen}) {
            ctx.sizes[screen] = ScreenSize{100, 100};
            ctx.frames[screen] = Rect{0, 0, 100, 100};
        }
        ctx.selfMachine = MachineID(alpha);
        ctx.liveMachines = std::move(live);
        ctx.pairedMachines = machineSet({bravo, charlie});
        return ctx;
    };
    // The remembered layout has bravo at x = 100, next to alpha. It is stored under the old
    // identity, so using it later relies on the shared "builtin" fallback to match the new UUID.
    MeshLayoutMemory memory;
    ASSERT_TRUE(memory.record(MeshScreenSet({alphaPanel, bOld}),
                              MeshArrangement({seatAt(alphaPanel, 0, 0), seatAt(bOld, 100, 0)}, {}), false));
    // Bravo at x = 500 leaves a gap of 400 to alpha, so the document differs from the remembered
    // seats and a recall has something to change.
    const MeshArrangement scattered = alphaDoc({seatAt(alphaPanel, 0, 0), seatAt(bOld, 500, 0)}, 3);
    const auto tooFew =
        MeshLayoutRecall::Decision::skip(Skip::unhealthy(MeshLayoutHealth::Problem::tooFewLiveMachines()));

    // Leaves the engine with a refused recall. The first two calls settle the old identity and
    // provide the earlier set; the next two settle the new one, which counts as a change to bravo.
    // Every scenario that uses this continues from time 31.
    const auto settleRefused = [&](Engine& engine) {
        engine.evaluate({scattered, context(bOld, machineSet({alpha, charlie}))}, 0);
        engine.evaluate({scattered, context(bOld, machineSet({alpha, charlie}))}, 10);
        engine.evaluate({scattered, context(bNew, machineSet({alpha, charlie}))}, 20);
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, machineSet({alpha, charlie}))}, 30).decision,
                  tooFew);
    };
    {
        SCOPED_TRACE("C leaves, returns, then B becomes live");
        TraceCapture trace;
        Engine engine(memory, 10);
        settleRefused(engine);
        // With the live set unchanged, the refused decision is not tried again on each call.
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, machineSet({alpha, charlie}))}, 31),
                  Engine::Evaluation{});
        // Charlie leaving does not trigger a retry, and it sets no deadline either, so the live
        // set is not part of what has to settle.
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, machineSet({alpha}))}, 32), Engine::Evaluation{});
        trace.clear();
        // Charlie's return does trigger one, traced as "retry" with no new settle. It still fails,
        // since charlie has no screen, and the retry stays armed for the next step.
        const auto cBack = engine.evaluate({scattered, context(bNew, machineSet({alpha, charlie}))}, 33);
        EXPECT_EQ(cBack.decision, tooFew);
        EXPECT_EQ(trace.messages(),
                  std::vector<std::string>{"memory retry key=" + MeshScreenSet({alphaPanel, bNew}).key() +
                                           " reason=unhealthy: fewer than two live Macs"});
        const auto bLive =
            engine.evaluate({scattered, context(bNew, machineSet({alpha, bravo, charlie}))}, 34);
        ASSERT_TRUE(bLive.recall());
        // The recall comes from the retry and not from a new settle, so it arrives at 34 without
        // waiting another window.
        EXPECT_FALSE(bLive.settled);
        // The result keeps the document's old bravo identity while taking the remembered position
        // of x = 100, although the screen now reports the new UUID.
        EXPECT_EQ(*bLive.recall(),
                  MeshArrangement({seatAt(alphaPanel, 0, 0), seatAt(bOld, 100, 0)}, {}).seats());
        // Recalled once: the retry is gone.
        EXPECT_EQ(
            engine.evaluate({scattered, context(bNew, machineSet({alpha, bravo, charlie, "delta"}))}, 35),
            Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("a document change drops the retry");
        Engine engine(memory, 10);
        settleRefused(engine);
        // Moves bravo from 500 to 600. The refusal concerned the earlier document, so once
        // somebody has edited it, bravo becoming live must not pull the seats back.
        const MeshArrangement edited = alphaDoc({seatAt(alphaPanel, 0, 0), seatAt(bOld, 600, 0)}, 4);
        EXPECT_EQ(engine.evaluate({edited, context(bNew, machineSet({alpha, charlie}))}, 31),
                  Engine::Evaluation{});
        EXPECT_EQ(engine.evaluate({edited, context(bNew, machineSet({alpha, bravo, charlie}))}, 32),
                  Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("forgetting a Mac drops the retry");
        Engine engine(memory, 10);
        settleRefused(engine);
        // No entry mentions this ID, so the entries stay as they were and the layout could still
        // be recalled. The retry goes regardless of which Mac is forgotten.
        engine.forget(MachineID("nobody"));
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, machineSet({alpha, bravo, charlie}))}, 31),
                  Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("not the recaller: no retry");
        Engine engine(memory, 10);
        // The same mesh seen from charlie. Alpha is live, unchanged and smaller, so charlie stands
        // down, and a later live Mac gives it no reason to try again.
        const auto asC = [&](const ScreenID& bScreen, std::set<MachineID> live) {
            MeshLayoutContext ctx = context(bScreen, std::move(live));
            ctx.selfMachine = MachineID(charlie);
            ctx.pairedMachines = machineSet({alpha, bravo});
            return ctx;
        };
        engine.evaluate({scattered, asC(bOld, machineSet({alpha, charlie}))}, 0);
        engine.evaluate({scattered, asC(bOld, machineSet({alpha, charlie}))}, 10);
        engine.evaluate({scattered, asC(bNew, machineSet({alpha, charlie}))}, 20);
        EXPECT_EQ(engine.evaluate({scattered, asC(bNew, machineSet({alpha, charlie}))}, 30).decision,
                  MeshLayoutRecall::Decision::skip(Skip::notRecaller(MachineID(alpha))));
        EXPECT_EQ(engine.evaluate({scattered, asC(bNew, machineSet({alpha, bravo, charlie}))}, 31),
                  Engine::Evaluation{});
    }
    {
        SCOPED_TRACE("no candidate: no retry");
        // With an empty memory the refusal is about lacking a layout, which another live Mac
        // cannot cure, so it arms no retry. The settle at 10 stores nothing either, as bravo is
        // not live.
        Engine engine(MeshLayoutMemory{}, 10);
        engine.evaluate({scattered, context(bOld, machineSet({alpha, charlie}))}, 0);
        engine.evaluate({scattered, context(bOld, machineSet({alpha, charlie}))}, 10);
        engine.evaluate({scattered, context(bNew, machineSet({alpha, charlie}))}, 20);
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, machineSet({alpha, charlie}))}, 30).decision,
                  MeshLayoutRecall::Decision::skip(Skip::noCandidate()));
        EXPECT_EQ(engine.evaluate({scattered, context(bNew, machineSet({alpha, bravo, charlie}))}, 31),
                  Engine::Evaluation{});
    }
}
