/*
 * Exercises the bounded store of remembered seat layouts, keyed by screen set. A successful record
 * or touch advances a logical clock and stamps the entry, and that stamp drives both eviction and
 * the order in which candidates are offered. Lookups pair current screens with remembered ones,
 * exactly if possible and otherwise by a looser identity match. The last test sends the store
 * through JSON and checks which malformed inputs are rejected.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Mesh/MeshLayoutMemory.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

using namespace mesh_test;
using Memory = MeshLayoutMemory;

namespace {

// Screens {A's panel, one screen of B}, the B screen distinct per index.
MeshScreenSet screensWithB(int i) {
    // UUID and fallback both vary with the index, so no two of these sets can match loosely and
    // each gets an entry of its own.
    return MeshScreenSet({panelA, sid("B", "U" + std::to_string(i), "f" + std::to_string(i))});
}

// Seats the screens in the set's own order, 100 apart in one row. A different shift gives
// different seats for the same set, which the replacement checks need.
MeshArrangement seatsFor(const MeshScreenSet& set, double shift = 0) {
    std::vector<MeshSeat> seats;
    double x = shift;
    for (const ScreenID& s : set.screens()) {
        seats.push_back(seatAt(s, x, 0));
        x += 100;
    }
    return MeshArrangement(seats, MeshStamp::zero());
}

}  // namespace

TEST(MeshLayoutMemory, EvictsTheLeastRecentlyUsedBeyond32) {
    Memory memory;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(memory.record(screensWithB(i), seatsFor(screensWithB(i)), false));
    EXPECT_EQ(memory.entries.size(), 32u);
    EXPECT_EQ(memory.clock, 32u);

    // The copy is taken while the store is exactly full, so both branches begin with the same 32
    // entries and differ just by the touch.
    Memory touched = memory;
    ASSERT_TRUE(memory.record(screensWithB(32), seatsFor(screensWithB(32)), false));
    EXPECT_EQ(memory.entries.size(), 32u);
    // Set 0 carries the oldest stamp, 1, and is dropped to make room for set 32, leaving set 1 in
    // front.
    EXPECT_EQ(memory.entries.front().screens, screensWithB(1));
    EXPECT_EQ(memory.entries.back().screens, screensWithB(32));

    touched.touch(screensWithB(0));
    EXPECT_EQ(touched.clock, 33u);
    ASSERT_TRUE(touched.record(screensWithB(32), seatsFor(screensWithB(32)), false));
    // The touch gave set 0 stamp 33, so set 1 with stamp 2 is now the oldest and goes. Set 0 is
    // still in front: touching changes the stamp and not the position, so the vector is not sorted
    // by use and its front is not necessarily the next to be evicted.
    EXPECT_EQ(touched.entries.front().screens, screensWithB(0));
    EXPECT_EQ(touched.entries[1].screens, screensWithB(2));

    // Touching a set no entry holds changes nothing, not even the clock.
    const Memory before = touched;
    touched.touch(MeshScreenSet({panelA}));
    EXPECT_EQ(touched, before);
}

TEST(MeshLayoutMemory, RecordsReplacesOrRefuses) {
    const MeshScreenSet set = screensWithB(1);
    Memory memory;
    ASSERT_TRUE(memory.record(set, seatsFor(set), false));
    // With the last argument false an existing entry wins: the shifted seats are refused, and the
    // clock stays at 1.
    EXPECT_FALSE(memory.record(set, seatsFor(set, 500), false));
    EXPECT_EQ(memory.entries[0].seats, seatsFor(set).seats());
    EXPECT_EQ(memory.clock, 1u);

    ASSERT_TRUE(memory.record(screensWithB(2), seatsFor(screensWithB(2)), false));
    // With true the entry is overwritten where it stands, at index 0, and takes stamp 3. The set
    // recorded in between keeps index 1.
    EXPECT_TRUE(memory.record(set, seatsFor(set, 500), true));
    EXPECT_EQ(memory.clock, 3u);
    EXPECT_EQ(memory.entries[0].seats, seatsFor(set, 500).seats());
    EXPECT_EQ(memory.entries[0].lastUsed, 3u);
    // Replacing with identical seats counts as no change, so the result is false and the entry is
    // not made to look recently used.
    EXPECT_FALSE(memory.record(set, seatsFor(set, 500), true));
    EXPECT_EQ(memory.clock, 3u);

    // A screen the document cannot seat: never recorded.
    const MeshScreenSet withC({panelA, builtin("C")});
    // The document seats A's panel but has nothing for C, and a partial layout is refused as a
    // whole.
    EXPECT_FALSE(memory.record(withC, MeshArrangement({seatAt(panelA, 0, 0)}, MeshStamp::zero()), false));
    EXPECT_EQ(memory.entries.size(), 2u);

    // The seats take the set's identities, found through isSameScreen in the document.
    Memory loose;
    const ScreenID current = sid("A", "NEW", "builtin");
    // The document knows A's screen as OLD and the set knows it as NEW; the fallback "builtin"
    // links them. The position (7,8) is stored under NEW, so later lookups compare against the
    // identity the screen now reports.
    ASSERT_TRUE(
        loose.record(MeshScreenSet({current, builtin("B")}),
                     MeshArrangement({seatAt(sid("A", "OLD", "builtin"), 7, 8), seatAt(builtin("B"), 107, 8)},
                                     MeshStamp::zero()),
                     false));
    EXPECT_EQ(loose.entries[0].seats,
              (std::vector<MeshSeat>{seatAt(current, 7, 8), seatAt(builtin("B"), 107, 8)}));
}

TEST(MeshLayoutMemory, PairsScreensExactlyThenByMatching) {
    using Pairs = std::vector<std::pair<ScreenID, ScreenID>>;
    const ScreenID u1 = sid("A", "X", "f1"), u2 = sid("A", "Z", "g1");
    // Here u1 fits l1 by UUID X and l2 by fallback f1, while u2 fits just l1, by fallback g1. The
    // one full pairing is therefore u1 with l2 and u2 with l1.
    const ScreenID l1 = sid("A", "X", "g1"), l2 = sid("A", "Y", "f1");
    // Greedy would give u1 the first screen it can take (l1) and leave u2 without one.
    const auto augmented = Memory::pair({u1, u2}, {l1, l2});
    ASSERT_TRUE(augmented);
    // Each pair agrees in one part of the identity and differs in the other, so the pairing is
    // complete without being exact.
    EXPECT_FALSE(augmented->exact);
    EXPECT_EQ(augmented->pairs, (Pairs{{u1, l2}, {u2, l1}}));

    const auto exact = Memory::pair({u1, u2}, {u1, u2});
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->exact);

    // The last field tells whether a complete pairing must exist; leaving one screen over counts
    // as none.
    struct Case {
        const char* what;
        std::vector<ScreenID> current, remembered;
        bool pairs;
    };
    // The fallback 0:0:0 does not identify a screen, so it cannot link two different UUIDs, nor an
    // empty one with a filled one. Fully equal identities still pair, even with an empty UUID. In
    // the last row K pairs exactly and N with M through their fallback n, so both kinds can occur
    // in one pairing.
    const Case cases[] = {
        {"lengths differ", {u1}, {u1, u2}, false},
        {"changed UUID, same fallback", {sid("A", "NEW", "1:2:3")}, {sid("A", "OLD", "1:2:3")}, true},
        {"ambiguous fallbacks, different UUIDs", {sid("A", "U1", "0:0:0")}, {sid("A", "U2", "0:0:0")}, false},
        {"ambiguous fallback, one UUID empty", {sid("A", "", "0:0:0")}, {sid("A", "U", "0:0:0")}, false},
        {"ambiguous fallback, equal", {sid("A", "", "0:0:0")}, {sid("A", "", "0:0:0")}, true},
        {"one exact, one loose",
         {sid("A", "K", "k"), sid("A", "N", "n")},
         {sid("A", "K", "k"), sid("A", "M", "n")},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Memory::pair(c.current, c.remembered).has_value(), c.pairs);
    }
}

TEST(MeshLayoutMemory, OffersCandidatesForTheChangedMachinesBestFirst) {
    const ScreenID b = builtin("B"), c = builtin("C"), d = builtin("D");
    const ScreenID bOld = sid("B", "OLD", "5:5:5"), bNew = sid("B", "NEW", "5:5:5");
    Memory memory;
    // Oldest: an exact layout of A and B. Newer: B under its old UUID. Newest: A, B, C.
    ASSERT_TRUE(memory.record(MeshScreenSet({panelA, bNew}),
                              MeshArrangement({seatAt(panelA, 0, 0), seatAt(bNew, 100, 0)}, {}), false));
    Memory inexact;
    ASSERT_TRUE(inexact.record(MeshScreenSet({panelA, bOld}),
                               MeshArrangement({seatAt(panelA, 0, 0), seatAt(bOld, -100, 0)}, {}), false));
    // Stamp 50 makes the loosely matching entry far more recent than the exact one, which has 1.
    // The exact entry must still come first, so exactness outranks recency.
    inexact.entries[0].lastUsed = 50;
    memory.entries.push_back(inexact.entries[0]);
    {
        const auto candidates = memory.candidates(MeshScreenSet({panelA, bNew}), {MachineID("B")});
        ASSERT_EQ(candidates.size(), 2u);
        EXPECT_TRUE(candidates[0].exact);
        EXPECT_EQ(candidates[0].placement.at(bNew), (Point{100, 0}));
        EXPECT_FALSE(candidates[1].exact);
        // The position was remembered under the old UUID but is looked up under the new one: a
        // placement is keyed by the current screens.
        EXPECT_EQ(candidates[1].placement.at(bNew), (Point{-100, 0}));
        EXPECT_EQ(candidates[1].common, (std::set<MachineID>{MachineID("A"), MachineID("B")}));
    }

    Memory three;
    ASSERT_TRUE(three.record(
        MeshScreenSet({panelA, b, c}),
        MeshArrangement({seatAt(panelA, 0, 0), seatAt(b, 100, 0), seatAt(c, 200, 0)}, {}), false));
    ASSERT_TRUE(three.record(MeshScreenSet({panelA, b}),
                             MeshArrangement({seatAt(panelA, 0, 0), seatAt(b, 0, 100)}, {}), false));
    struct Case {
        const char* what;
        MeshScreenSet current;
        std::set<MachineID> changed;
        size_t count;
    };
    // Both entries qualify in the first row, since A and B can be paired in each. A candidate
    // needs at least two Macs in common and must cover the changed ones. In the last row B shows
    // two screens where the entries hold one, so B cannot be paired.
    const Case cases[] = {
        {"A, B, D with A and B changed", MeshScreenSet({panelA, b, d}), {MachineID("A"), MachineID("B")}, 2},
        {"a changed machine no entry holds", MeshScreenSet({panelA, b, d}), {MachineID("D")}, 0},
        {"only one machine in common", MeshScreenSet({panelA, d}), {}, 0},
        {"B with a second screen", MeshScreenSet({panelA, b, sid("B", "2", "2:2:2")}), {MachineID("B")}, 0},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        EXPECT_EQ(three.candidates(cs.current, cs.changed).size(), cs.count);
    }
    const auto abd = three.candidates(MeshScreenSet({panelA, b, d}), {MachineID("A"), MachineID("B")});
    // Equal in exactness and common machines: the more recently used first.
    EXPECT_EQ(abd[0].entry.screens, MeshScreenSet({panelA, b}));
    EXPECT_EQ(abd[1].entry.screens, MeshScreenSet({panelA, b, c}));
    // C is remembered but absent now, and D is present but was never remembered, so the placement
    // covers neither.
    EXPECT_EQ(abd[1].placement, (std::unordered_map<ScreenID, Point>{{panelA, {0, 0}}, {b, {100, 0}}}));
}

TEST(MeshLayoutMemory, ForgetDropsEveryEntryOfTheMachine) {
    Memory memory;
    ASSERT_TRUE(memory.record(MeshScreenSet({panelA, builtin("B")}),
                              seatsFor(MeshScreenSet({panelA, builtin("B")})), false));
    ASSERT_TRUE(memory.record(MeshScreenSet({panelA, builtin("C")}),
                              seatsFor(MeshScreenSet({panelA, builtin("C")})), false));
    memory.forget(MachineID("B"));
    ASSERT_EQ(memory.entries.size(), 1u);
    EXPECT_EQ(memory.entries[0].screens, MeshScreenSet({panelA, builtin("C")}));
    // Forgetting leaves the clock at 2. Stamps already handed out are not reused.
    EXPECT_EQ(memory.clock, 2u);
}

TEST(MeshLayoutMemoryDecoder, EncodesAndDecodesAsStored) {
    Memory memory;
    // The shift of 0.5 per index puts fractional coordinates in the stored seats, so the round
    // trip would expose any truncation to whole numbers.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(memory.record(screensWithB(i), seatsFor(screensWithB(i), 0.5 * i), false));
    // Set apart from the entry count, so a decoder that rebuilt the clock from the entries would
    // fail the comparison.
    memory.clock = 99;
    const nlohmann::json encoded = memory;
    EXPECT_EQ(encoded.size(), 2u);
    EXPECT_EQ(encoded.at("clock"), 99);
    EXPECT_TRUE(encoded.at("entries").at(0).at("screens").is_array());
    EXPECT_EQ(nlohmann::json::parse(encoded.dump()).get<Memory>(), memory);
    // In order: no clock, no entries, an object in place of the entry array, an entry with nothing
    // but empty screens and seats, and a negative clock. Reading -1 into an unsigned number with a
    // plain json get converts it without an error, so that last case needs a check of its own.
    for (const char* text :
         {R"({"entries":[]})", R"({"clock":1})", R"({"entries":{},"clock":1})",
          R"({"entries":[{"screens":[],"seats":[]}],"clock":1})", R"({"entries":[],"clock":-1})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)nlohmann::json::parse(text).get<Memory>(), nlohmann::json::exception);
    }
}
