/*
 * Checks how seats, local displays, peer reports and remembered sizes turn into the rows the
 * arrangement editor draws. The row tests start from deskInputs(), change the fields that matter,
 * seat screens through withSeats where a document is needed, and read the result of screenRows,
 * screenSize or a signature function. ArrangementEditorMemory is passed in beside the inputs, so a
 * peer that has dropped off can still be sized. Where several sources could answer, the candidates
 * carry different sizes, so the expected number shows which one won.
 */
#include <gtest/gtest.h>

#include <limits>

#include "FerrovelCore/ArrangementEditor/LocalScreen.h"
#include "FerrovelCore/tests/ArrangementEditorTestSupport.h"

using namespace arrangement_editor_test;

namespace {

// Keeps the order and the duplicates, so comparing its result also checks row order and count. Two
// legacy rows of one Mac give the same id twice.
std::vector<std::string> idsOf(const std::vector<ArrangementScreenRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows)
        ids.push_back(r.id);
    return ids;
}

// Converting NaN, an infinity or an out-of-range double to an integer with a plain cast is
// undefined in C++, so the functions that write whole-number sizes need a defined answer for these
// values.
const double kRowNaN = std::numeric_limits<double>::quiet_NaN();
const double kRowInf = std::numeric_limits<double>::infinity();

}  // namespace

// Facts are joined to displays by display id. The output follows the display list, not the facts
// list, which starts with display 2 here.
TEST(ArrangementEditorLocalScreens, NameEachDisplayByItsFacts) {
    const MachineID me("L");
    // Display 2 has two facts entries and the first one wins: the screen becomes UUID-EXT with
    // 30:7:9, and the later entry with 31 is ignored.
    const auto screens = localScreens(
        {facts(2, "UUID-EXT", 30), facts(1, "UUID-PANEL", 0, true), facts(2, "UUID-SECOND-ENTRY", 31)},
        {screen(1, 0, 0, 1512, 982), screen(2, 1512, 0, 2560, 1440), screen(3, -1920, 0, 1920, 1080)}, me);
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[0], (LocalScreen{sid("L", "UUID-PANEL", "builtin"), 1512, 982, true}));
    EXPECT_EQ(screens[1], (LocalScreen{sid("L", "UUID-EXT", "30:7:9"), 2560, 1440, false}));
    // Display 3 has no facts. It still gets an entry with its own size, under an empty UUID and
    // zero numbers, and counts as external.
    EXPECT_EQ(screens[2], (LocalScreen{sid("L", "", "0:0:0"), 1920, 1080, false}));
    // The displays drive the list, so facts for a display that is not attached add no screen.
    EXPECT_TRUE(localScreens({facts(1, "U", 0)}, {}, me).empty());
}

// The lookup tries the full identity first and then loosens: a different UUID is accepted when the
// last part still picks out a screen, and a built-in seat may take the size of the only screen
// attached. Anything less certain must give no size, because a guess would draw the seat with
// another screen's shape.
TEST(ArrangementEditorLocalScreens, SizeASeatWrittenWithOlderIdentityData) {
    const MachineID me("L");
    const auto laptop = localScreens({facts(1, "UUID-NEW", 0, true), facts(2, "UUID-EXT", 30)},
                                     {screen(1, 0, 0, 1512, 982), screen(2, 1512, 0, 2560, 1440)}, me);
    const auto lidClosed = localScreens({facts(2, "UUID-EXT", 30)}, {screen(2, 0, 0, 2560, 1440)}, me);
    // Both displays end up with the numbers 0:0:0. A loose match on them could return 1920 by 1080
    // or 2560 by 1440 with equal right, so the seat for UUID-C has to stay unsized.
    const auto anonymous = localScreens({facts(1, "UUID-A", 0), facts(2, "UUID-B", 0)},
                                        {screen(1, 0, 0, 1920, 1080), screen(2, 1920, 0, 2560, 1440)}, me);
    // Without facts both screens carry the same identity, an empty UUID with 0:0:0. An exact
    // lookup therefore hits the first one, 1920 by 1080, and not the 1280 by 800 one.
    const auto unknown = localScreens({}, {screen(4, 0, 0, 1920, 1080), screen(5, 1920, 0, 1280, 800)}, me);
    const auto unknownAlone = localScreens({}, {screen(4, 0, 0, 1920, 1080)}, me);
    struct Case {
        const char* what;
        ScreenID identity;
        std::vector<LocalScreen> screens;
        std::optional<ScreenSize> size;
    };
    // Example of a loose match: UUID-OLD with 30:7:9 equals no screen of the laptop in full, but
    // the external has the same 30:7:9, so the answer is 2560 by 1440. UUID-GONE with 5:5:5
    // matches neither part of either screen and gets nothing.
    const Case cases[] = {
        {"exact", sid("L", "UUID-EXT", "30:7:9"), laptop, ScreenSize{2560, 1440}},
        {"the panel under an older UUID", sid("L", "UUID-OLD", "builtin"), laptop, ScreenSize{1512, 982}},
        {"an external under an older UUID", sid("L", "UUID-OLD", "30:7:9"), laptop, ScreenSize{2560, 1440}},
        {"the lid closed, one external", sid("L", "UUID-OLD", "builtin"), lidClosed, ScreenSize{2560, 1440}},
        {"two externals without numbers", sid("L", "UUID-C", "0:0:0"), anonymous, std::nullopt},
        {"a detached screen among two", sid("L", "UUID-GONE", "5:5:5"), laptop, std::nullopt},
        {"without facts, exactly", sid("L", "", "0:0:0"), unknown, ScreenSize{1920, 1080}},
        {"without facts, loosely", sid("L", "UUID-X", "0:0:0"), unknown, std::nullopt},
        {"without facts, alone", sid("L", "UUID-X", "builtin"), unknownAlone, ScreenSize{1920, 1080}},
        {"no displays", sid("L", "UUID-NEW", "builtin"), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(localScreenSize(c.identity, c.screens), c.size);
    }
}

// Compares whole rows, so a change to any one field shows up. Position comes from the seat, size
// from the mesh report or the local displays, and the flags from pairing and peer state.
TEST(ArrangementEditorRows, FillEverySeatRowField) {
    auto in = deskInputs();
    in.localDisplays.push_back(screen(2, 1512, 0, 2560, 1440));
    in.screenFacts.push_back(facts(2, "UUID-L2", 30));
    in.pairedMacs.push_back({"C", false, false});
    // B's size has fractions: the row's rect keeps 1920.7 by 1080.2, while the label cuts them off
    // and reads 1920 by 1080.
    in.manager->meshScreenSizes = {{sid("B", "UUID-B1", "4:5:6"), {1920.7, 1080.2}},
                                   {sid("C", "UUID-C1", "8:8:8"), {1280, 800}}};
    // The two flags set here come back, in this order, as the last two fields of B's row.
    in.manager->peers["B"] = {std::nullopt, true, true};
    // C's seat has no UUID while the mesh lists the screen as UUID-C1, so the size is found
    // through the shared 8:8:8. With no UUID to use, the row id is built from those numbers and
    // becomes C:8:8:8.
    withSeats(in, {seat(sid("L", "UUID-L1", "builtin"), 0, 0), seat(sid("L", "UUID-L2", "30:7:9"), 1512, 0),
                   seat(sid("B", "UUID-B1", "4:5:6"), -1920, 100), seat(sid("C", "", "8:8:8"), 0, 982)});

    const auto rows = screenRows(in, {});
    // This check is fatal because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(rows.size(), 4u);
    // The document keeps its seats sorted: B, C, then this Mac's.
    ArrangementScreenRow b{"B:UUID-B1",
                           sid("B", "UUID-B1", "4:5:6"),
                           "B",
                           "Mac B",
                           {-1920, 100, 1920.7, 1080.2},
                           "1920 \u00D7 1080",
                           false,
                           false,
                           false,
                           true,
                           true};
    // C was paired with both of its flags false, which makes it offline. An offline Mac keeps its
    // row as long as its seat can be sized.
    ArrangementScreenRow c{"C:8:8:8",
                           sid("C", "", "8:8:8"),
                           "C",
                           "Mac C",
                           {0, 982, 1280, 800},
                           "1280 \u00D7 800",
                           false,
                           false,
                           true,
                           false,
                           false};
    // The mesh sizes above list only B and C, so both local rows get their size from the attached
    // displays.
    ArrangementScreenRow panel{"L:UUID-L1",
                               sid("L", "UUID-L1", "builtin"),
                               "L",
                               "This Mac",
                               {0, 0, 1512, 982},
                               "1512 \u00D7 982",
                               true,
                               true,
                               false,
                               false,
                               false};
    ArrangementScreenRow external{"L:UUID-L2",
                                  sid("L", "UUID-L2", "30:7:9"),
                                  "L",
                                  "This Mac",
                                  {1512, 0, 2560, 1440},
                                  "2560 \u00D7 1440",
                                  true,
                                  false,
                                  false,
                                  false,
                                  false};
    EXPECT_EQ(rows[0], b);
    EXPECT_EQ(rows[1], c);
    EXPECT_EQ(rows[2], panel);
    EXPECT_EQ(rows[3], external);
}

// A seat gets a row only if it is still current and a size can be found for it. Each case changes
// the inputs and the memory, then lists the ids that should be left.
TEST(ArrangementEditorRows, DropSeatsThatAreStaleOrUnsized) {
    struct Case {
        const char* what;
        std::function<void(ArrangementEditorInputs&, ArrangementEditorMemory&)> arrange;
        std::vector<std::string> ids;
    };
    const ScreenID b1 = sid("B", "UUID-B1", "4:5:6");
    const Case cases[] = {
        {"every seat stale or unsized: no rows, not the legacy ones",
         [&](auto& in, auto&) {
             // B now reports a different screen, which makes its 4:5:6 seat stale. The result must
             // be empty: legacy rows stand in for a document without seats, not for one whose
             // seats were all dropped.
             in.manager->meshScreenSizes = {{sid("B", "UUID-B9", "9:9:9"), {100, 100}}};
             withSeats(in, {seat(sid("L", "UUID-GONE", "5:5:5"), 0, 0), seat(b1, 1512, 0),
                            seat(sid("C", "UUID-C1", "8:8:8"), 0, 982)});
         },
         {}},
        {"a dropped-off peer sized from memory",
         [&](auto& in, auto& memory) {
             in.pairedMacs = {{"B", false, false}};
             in.reachablePeers.clear();
             // B is unreachable, but memory holds a size under exactly this seat's identity, and
             // that is enough to keep the row.
             memory.rememberedSizes[b1] = {1920, 1080};
             withSeats(in, {seat(b1, 1512, 0)});
         },
         {"B:UUID-B1"}},
        {"a dropped-off single-display peer sized from its last known display",
         [&](auto& in, auto& memory) {
             in.reachablePeers.clear();
             // Remembered geometry knows display ids, not screen identities. With a single display
             // on record there is only one size to choose, so it can serve B's seat without a
             // match.
             memory.lastKnownGeometry["B"] = {{DisplayID(3), {0, 0, 1920, 1080}, "1920 \u00D7 1080", false}};
             withSeats(in, {seat(b1, 1512, 0)});
         },
         {"B:UUID-B1"}},
        {"a single-display pair placement",
         [&](auto& in, auto&) {
             // The same reasoning applies to a cached placement: it shows one display for B, so
             // that display's size is taken.
             in.manager->peers["B"].placement = placementOf({mac("B", {screen(3, 0, 0, 1920, 1080)})});
             withSeats(in, {seat(b1, 1512, 0)});
         },
         {"B:UUID-B1"}},
        {"a two-display peer never sized",
         [&](auto& in, auto& memory) {
             // With two displays, neither the placement nor the remembered geometry can say which
             // of them the seat means, even though both happen to measure 1920 by 1080.
             in.manager->peers["B"].placement =
                 placementOf({mac("B", {screen(3, 0, 0, 1920, 1080), screen(4, 1920, 0, 1920, 1080)})});
             memory.lastKnownGeometry["B"] = {{DisplayID(3), {0, 0, 1920, 1080}, "", false},
                                              {DisplayID(4), {1920, 0, 1920, 1080}, "", false}};
             // The UUID is the seat's own but the last part differs, so this remembered size does
             // not count as a match. Sharing a UUID alone is not enough.
             memory.rememberedSizes[sid("B", "UUID-B1", "other")] = {1920, 1080};
             withSeats(in, {seat(b1, 1512, 0)});
         },
         {}},
        {"this Mac's detached screen while another is attached",
         [&](auto& in, auto&) {
             // Both seats sit at the origin. Only the one whose screen is attached may appear,
             // otherwise a detached screen would cover the panel.
             withSeats(in, {seat(sid("L", "UUID-GONE", "5:5:5"), 0, 0),
                            seat(sid("L", "UUID-L1", "builtin"), 0, 0)});
         },
         {"L:UUID-L1"}},
        {"a peer's seat for a screen it no longer reports",
         [&](auto& in, auto& memory) {
             // Memory holds a size for this very seat, yet the row is dropped, because B's current
             // report lists only UUID-B2. A live report overrules memory; memory helps only when
             // there is no report to contradict it.
             in.manager->meshScreenSizes = {{sid("B", "UUID-B2", "4:5:7"), {100, 100}}};
             memory.rememberedSizes[b1] = {1920, 1080};
             withSeats(in, {seat(b1, 1512, 0)});
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets new inputs and memory, so what one case changes cannot leak into the
        // next.
        auto in = deskInputs();
        ArrangementEditorMemory memory;
        c.arrange(in, memory);
        EXPECT_EQ(idsOf(screenRows(in, memory)), c.ids);
    }
}

TEST(ArrangementEditorRows, FindAPeerScreenUnderAnotherUUID) {
    auto in = deskInputs();
    // Three screens share 4:5:6 and differ in UUID and size, which makes a loose match ambiguous
    // on purpose of order: the listing starts with UUID-B3, yet UUID-B1 has to win.
    in.manager->meshScreenSizes = {{sid("B", "UUID-B3", "4:5:6"), {1000, 800}},
                                   {sid("B", "UUID-B1", "4:5:6"), {1200, 900}},
                                   {sid("B", "UUID-B2", "4:5:6"), {1100, 850}},
                                   {sid("B", "UUID-Z", "0:0:0"), {10, 10}}};
    ArrangementEditorMemory memory;
    // An exact entry in memory, with a size of 1 by 1 that would be easy to spot if it were used
    // before the mesh report.
    memory.rememberedSizes[sid("B", "UUID-OLD", "4:5:6")] = {1, 1};
    // The UUID that sorts first among the matches is chosen, so the answer does not depend on the
    // order in which screens were listed.
    EXPECT_EQ(screenSize(sid("B", "UUID-OLD", "4:5:6"), in, memory), (ScreenSize{1200, 900}));
    // An exact match comes before that rule: UUID-B2 gets its own 1100 by 850, not UUID-B1's size.
    EXPECT_EQ(screenSize(sid("B", "UUID-B2", "4:5:6"), in, memory), (ScreenSize{1100, 850}));
    // Zero numbers identify nothing, so the 10 by 10 entry under 0:0:0 is not borrowed for another
    // UUID.
    EXPECT_EQ(screenSize(sid("B", "UUID-OLD", "0:0:0"), in, memory), std::nullopt);
    // This Mac's screens follow the local rule alone, whatever the mesh reports.
    in.manager->meshScreenSizes[sid("L", "UUID-GONE", "5:5:5")] = {640, 480};
    in.localDisplays.push_back(screen(2, 1512, 0, 2560, 1440));
    EXPECT_EQ(screenSize(sid("L", "UUID-GONE", "5:5:5"), in, memory), std::nullopt);
}

// Without seats, rows come straight from the displays: this Mac's own first, then those in each
// reachable peer's placement.
TEST(ArrangementEditorRows, BuildLegacyRowsWithoutADocument) {
    auto in = deskInputs();
    in.localDisplays = {screen(1, 0, 0, 1920, 1080), screen(2, 1920, 0, 2560, 1440)};
    in.screenFacts = {facts(1, "UUID-E1", 30), facts(2, "UUID-E2", 31)};
    in.pairedMacs.push_back({"C", true, false});
    in.reachablePeers = {"C", "B"};
    // B's placement also describes this Mac, with a 1 by 1 screen. That part is ignored, since
    // this Mac's rows come from localDisplays; only B's two screens are taken from it.
    in.manager->peers["B"] = {
        placementOf({mac("L", {screen(1, 0, 0, 1, 1)}),
                     mac("B", {screen(5, 4480, 0, 1280, 800), screen(6, 5760, 0, 800, 600)})}),
        true, false};
    // C is reachable but has no placement, so it adds no row.
    in.manager->peers["C"] = {std::nullopt, false, true};
    const auto rows = screenRows(in, {});
    // Legacy ids carry no screen identity, so two external displays of one Mac share an id. Code
    // that looks a row up by id cannot tell them apart.
    EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"L:legacy", "L:legacy", "B:legacy", "B:legacy"}));
    EXPECT_EQ(rows[1], (ArrangementScreenRow{"L:legacy",
                                             sid("L", "", "legacy"),
                                             "L",
                                             "This Mac",
                                             {1920, 0, 2560, 1440},
                                             "2560 \u00D7 1440",
                                             true,
                                             false,
                                             false,
                                             false,
                                             false}));
    EXPECT_EQ(rows[3], (ArrangementScreenRow{"B:legacy",
                                             sid("B", "", "legacy"),
                                             "B",
                                             "Mac B",
                                             {5760, 0, 800, 600},
                                             "800 \u00D7 600",
                                             false,
                                             false,
                                             false,
                                             true,
                                             false}));

    // A built-in panel keeps its own row id; without facts a display counts as external.
    in.screenFacts = {facts(1, "UUID-P", 0, true)};
    EXPECT_EQ(idsOf(screenRows(in, {})),
              (std::vector<std::string>{"L:builtin", "L:legacy", "B:legacy", "B:legacy"}));
    EXPECT_TRUE(screenRows(in, {})[0].isBuiltIn);

    // An empty document falls back to the legacy rows too.
    withSeats(in, {});
    EXPECT_EQ(screenRows(in, {}).size(), 4u);
}

// Peer placements and mesh sizes live in the manager. Without it the signatures are empty strings
// and a refresh leaves the memory equal to a new one, while peerSignals still lists the paired
// Mac.
TEST(ArrangementEditorRows, WithoutAManagerShowOnlyThisMacAndRememberNothing) {
    auto in = deskInputs();
    in.manager.reset();
    in.localDisplays = {screen(1, 0, 0, 1920, 1080), screen(2, 1920, 0, 2560, 1440)};
    in.screenFacts = {};
    const auto rows = screenRows(in, {});
    EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"L:legacy", "L:legacy"}));
    ArrangementEditorMemory memory;
    memory.refreshGeometry(in);
    EXPECT_EQ(memory, ArrangementEditorMemory{});
    EXPECT_EQ(meshSizeSignature(in), "");
    EXPECT_EQ(placementSignature(in), "");
    EXPECT_FALSE(peerSignals(in)[0].hasCachedPlacement);
}

// A refresh merges into the memory: what is reported now overwrites the entry under the same key,
// and entries without a new report stay.
TEST(ArrangementEditorMemory, ReplacesEntriesAndNeverRemovesThem) {
    auto in = deskInputs();
    in.pairedMacs.push_back({"C", true, true});
    in.reachablePeers = {"B", "C"};
    in.manager->peers["B"].placement =
        placementOf({mac("B", {screen(3, 0, 0, 1920.5, 1080), screen(4, 1920, 0, 1280, 800)})});
    in.manager->peers["C"].placement = placementOf({mac("C", {})});
    in.manager->meshScreenSizes = {{sid("B", "U1", "1:1:1"), {1920, 1080}}};

    ArrangementEditorMemory memory;
    memory.lastKnownGeometry["Z"] = {{DisplayID(1), {0, 0, 10, 10}, "10 \u00D7 10", false}};
    // This old size must be replaced by the reported 1920 by 1080, while the entry for Z, which
    // nothing reports, must survive.
    memory.rememberedSizes[sid("B", "U1", "1:1:1")] = {1, 1};
    memory.rememberedSizes[sid("Z", "U", "2:2:2")] = {5, 5};
    memory.refreshGeometry(in);

    EXPECT_EQ(memory.lastKnownGeometry.size(), 2u);  // C has no displays: skipped
    EXPECT_EQ(memory.lastKnownGeometry["B"],
              (std::vector<ArrangementEditorMemory::KnownDisplay>{
                  {DisplayID(3), {0, 0, 1920.5, 1080}, "1920 \u00D7 1080", false},
                  {DisplayID(4), {1920, 0, 1280, 800}, "1280 \u00D7 800", false}}));
    EXPECT_EQ(memory.rememberedSizes.at(sid("B", "U1", "1:1:1")), (ScreenSize{1920, 1080}));
    EXPECT_EQ(memory.rememberedSizes.at(sid("Z", "U", "2:2:2")), (ScreenSize{5, 5}));

    // B drops off: what was seen stays.
    in.reachablePeers = {"C"};
    // The mesh report is emptied as well as B leaving the reachable list. Neither may be read as
    // an order to forget, or a Mac that drops off would lose its size.
    in.manager->meshScreenSizes.clear();
    const auto before = memory;
    memory.refreshGeometry(in);
    EXPECT_EQ(memory, before);
}

TEST(ArrangementEditorRows, SignPlacementsAndMeshSizes) {
    auto in = deskInputs();
    in.pairedMacs = {{"C", true, true}, {"B", true, true}, {"D", true, true}, {"E", true, true}};
    in.reachablePeers = {"C", "B", "D", "E"};
    in.manager->peers["B"].placement =
        placementOf({mac("B", {screen(1, 0, 0, 1512.9, 982.2), screen(2, 1512, 0, 2560, 1440)})});
    in.manager->peers["C"].placement = placementOf({mac("C", {})});
    in.manager->peers["D"].placement = placementOf({mac("L", {screen(1, 0, 0, 100, 100)})});
    // Entries are sorted by Mac, though C is listed before B. C has a placement without displays
    // and still writes "C=", while D, whose placement describes only L, and E, which has none,
    // write nothing. Positions are not part of the text, so moving a display does not change it.
    EXPECT_EQ(placementSignature(in), "B=1,1512x982|2,2560x1440;C=");

    in.manager->meshScreenSizes = {
        {sid("B", "U2", "x"), {1, 1}}, {sid("B", "U1", "x"), {1, 1}}, {sid("A", "", "builtin"), {1, 1}}};
    // The mesh signature holds sorted identities and no sizes, so a new size for a known screen
    // leaves it unchanged. The literal is split after \x1F because a hex escape takes in every hex
    // digit that follows, and the "b" of "builtin" is one.
    EXPECT_EQ(meshSizeSignature(in),
              "A\x1F\x1F"
              "builtin;B\x1FU1\x1Fx;B\x1FU2\x1Fx");
}

TEST(ArrangementEditorRows, WriteSizesBeyondWholeNumbersAsStoredIntegersRead) {
    struct Case {
        double width, height;
        const char* label;
        const char* signature;
    };
    // Fractions are cut toward zero, so 1512.9 gives 1512 and -0.9 gives 0 without a sign. NaN
    // becomes 0, and values beyond the 64-bit range stop at its ends: 1e300 and infinity both give
    // 9223372036854775807.
    const Case cases[] = {
        {1512.9, 982.2, "1512 \u00D7 982", "B=1,1512x982"},
        {kRowNaN, 100, "0 \u00D7 100", "B=1,0x100"},
        {kRowInf, -kRowInf, "9223372036854775807 \u00D7 -9223372036854775808",
         "B=1,9223372036854775807x-9223372036854775808"},
        {1e300, -0.9, "9223372036854775807 \u00D7 0", "B=1,9223372036854775807x0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Label and signature are checked against the same sizes, so the two cannot drift apart in
        // how they convert a number.
        EXPECT_EQ(screenSizeLabel(c.width, c.height), c.label);
        auto in = deskInputs();
        in.manager->peers["B"].placement = placementOf({mac("B", {screen(1, 0, 0, c.width, c.height)})});
        EXPECT_EQ(placementSignature(in), c.signature);
    }
}

// Either flag alone makes a peer online. A cached placement only shows that the peer was seen at
// some time, so on its own it leaves the row offline.
TEST(ArrangementEditorRows, SignalAPeerOnlineOnlyWhenDiscoveredOrConnected) {
    struct Case {
        const char* what;
        bool discovered, connected, placed;
        bool offline;
    };
    const Case cases[] = {
        {"discovered only", true, false, false, false},
        {"connected only", false, true, false, false},
        {"a cached placement alone", false, false, true, true},
        {"nothing", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = deskInputs();
        in.pairedMacs = {{"B", c.discovered, c.connected}};
        if (c.placed)
            in.manager->peers["B"].placement = placementOf({mac("B", {screen(1, 0, 0, 100, 100)})});
        const auto signals = peerSignals(in);
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0],
                  (ArrangementSeatLiveness::PeerSignals{"B", c.discovered, c.connected, c.placed}));
        // The seat needs a reported size here, or the row whose offline flag is checked below
        // would be dropped.
        in.manager->meshScreenSizes = {{sid("B", "U", "1:1:1"), {100, 100}}};
        withSeats(in, {seat(sid("B", "U", "1:1:1"), 0, 0)});
        const auto rows = screenRows(in, {});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].isOffline, c.offline);
    }
}
