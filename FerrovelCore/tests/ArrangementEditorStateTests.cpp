/*
 * Drives ArrangementEditorState through drags, drops, nudges and cancels, and checks the trace or
 * commit each call hands back. The state holds at most one live drag between calls: dragScreen
 * sets it, and dropScreen, nudgeScreen and cancelDrag end it. Other tests cover the static
 * functions, which work from inputs and rows alone, and the memory that evaluated and appeared
 * keep up to date. Expected landing spots are computed with ArrangementSeatLiveness, so the drag
 * tests check agreement with that code and not fixed coordinates.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/ArrangementEditor/ArrangementEditorState.h"
#include "FerrovelCore/ArrangementEditor/ArrangementSeatLiveness.h"
#include "FerrovelCore/tests/ArrangementEditorTestSupport.h"

using namespace arrangement_editor_test;

namespace {

// This Mac's panel at the origin and B's one screen 2000 points to its right, both seated.
ArrangementEditorInputs seatedDesk() {
    auto in = deskInputs();
    const ScreenID b1 = sid("B", "UUID-B1", "4:5:6");
    // The size is stored under the same identity as the seat below; that match is what gives B a
    // row.
    in.manager->meshScreenSizes = {{b1, {1920, 1080}}};
    in.manager->peers["B"].placement = placementOf({mac("B", {screen(3, 0, 0, 1920, 1080)})});
    // The panel is 1512 wide, so 1512 plus the gap of 2000 puts B at 3512.
    withSeats(in, {seat(sid("L", "UUID-L1", "builtin"), 0, 0), seat(b1, 3512, 0)});
    return in;
}

// Has to equal the row id built from B's seat, which is the machine and the UUID joined by a
// colon.
const char* bID = "B:UUID-B1";

}  // namespace

// The checks run in order: no paired Macs, then none reachable, then waiting for placements. Any
// row at all rules out an empty state.
TEST(ArrangementEditorState, ChoosesTheEmptyStateAndListsWaitingMacs) {
    auto noPeers = deskInputs();
    noPeers.pairedMacs.clear();
    noPeers.reachablePeers.clear();
    auto absent = deskInputs();
    absent.reachablePeers.clear();
    auto waitingForTwo = deskInputs();
    // D is neither discovered nor connected, but it is listed as reachable, and that is what
    // counts as present here. The waiting list keeps C before B and is not sorted.
    waitingForTwo.pairedMacs = {{"C", true, true}, {"B", true, true}, {"D", false, false}};
    waitingForTwo.reachablePeers = {"C", "B", "D"};
    waitingForTwo.manager->peers["D"].placement = placementOf({mac("D", {screen(1, 0, 0, 10, 10)})});
    auto withoutManager = waitingForTwo;
    // D's placement goes away with the manager, so D joins C and B on the waiting list.
    withoutManager.manager.reset();
    struct Case {
        const char* what;
        ArrangementEditorInputs inputs;
        std::optional<ArrangementEditorEmptyState> state;
        std::vector<std::string> waiting;
    };
    const Case cases[] = {
        {"no paired Macs", noPeers, ArrangementEditorEmptyState::noPairedMacs, {}},
        {"paired, none present", absent, ArrangementEditorEmptyState::unreachable, {}},
        {"present without placements", waitingForTwo, ArrangementEditorEmptyState::waiting, {"C", "B"}},
        {"without a manager every present Mac waits",
         withoutManager,
         ArrangementEditorEmptyState::waiting,
         {"C", "B", "D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrangementEditorState::emptyState(c.inputs, {}), c.state);
        EXPECT_EQ(ArrangementEditorState::waitingPeers(c.inputs), c.waiting);
    }
    // With rows there is no empty state, whoever waits.
    const std::vector<ArrangementScreenRow> rows = {tile("a", "L", {0, 0, 10, 10})};
    EXPECT_EQ(ArrangementEditorState::emptyState(waitingForTwo, rows), std::nullopt);

    EXPECT_EQ(ArrangementEditorState::waitingList({}), "");
    EXPECT_EQ(ArrangementEditorState::waitingList({"A"}), "A");
    EXPECT_EQ(ArrangementEditorState::waitingList({"A", "B"}), "A and B");
    // Two names are joined by "and" alone; from three names on there are commas, including one
    // before "and".
    EXPECT_EQ(ArrangementEditorState::waitingList({"A", "B", "C"}), "A, B, and C");
    EXPECT_EQ(ArrangementEditorState::waitingList({"Studio", "Air", "Mini", "Pro"}),
              "Studio, Air, Mini, and Pro");
}

TEST(ArrangementEditorState, DerivesPairsPausesSeamsAndIsolatedNames) {
    auto in = seatedDesk();
    // C is paired but offline, and its pair with this Mac must still be listed: pairs follow
    // pairing, not presence.
    in.pairedMacs.push_back({"C", false, false});
    in.manager->peers["C"].isPaused = true;
    EXPECT_EQ(ArrangementEditorState::pairedPairs(in),
              (MachinePairSet{{MachineID("L"), MachineID("B")}, {MachineID("L"), MachineID("C")}}));
    EXPECT_EQ(ArrangementEditorState::pausedMachines(in), (std::set<MachineID>{MachineID("C")}));

    const auto rows = screenRows(in, {});
    // B sits apart from this Mac: only B is named, this Mac is left out.
    EXPECT_EQ(ArrangementEditorState::isolatedNames(in, rows), (std::vector<std::string>{"Mac B"}));

    // The live placement has B flush against this Mac along 80 points.
    in.livePlacement =
        placementOf({mac("L", {screen(1, 0, 0, 1512, 982)}), mac("B", {screen(3, 1512, 902, 1920, 1080)})});
    // Placements name displays by Mac and display id, while rows use screen identities. This map
    // links the two, so a seam found in the live placement can be named by row ids.
    in.manager->meshScreenIDs = {{DisplayRef{MachineID("L"), DisplayID(1)}, sid("L", "UUID-L1", "builtin")},
                                 {DisplayRef{MachineID("B"), DisplayID(3)}, sid("B", "UUID-B1", "4:5:6")}};
    // In the live placement this Mac ends at x 1512, where B begins, and they share the heights
    // from 902 to 982, which is the 80 points. The rows still have B at 3512.
    const auto marks = ArrangementEditorState::deadSeams(in, rows, englishDeadSeamReason);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].id, "B:UUID-B1|L:UUID-L1");
    // The rows were built earlier and are passed in unchanged, so the empty results below come
    // from the missing manager and not from missing rows.
    in.manager.reset();
    EXPECT_TRUE(ArrangementEditorState::deadSeams(in, rows, englishDeadSeamReason).empty());
    EXPECT_TRUE(ArrangementEditorState::pausedMachines(in).empty());
}

// The first dragScreen call for a screen returns a BEGIN trace and later calls for it return an
// empty outcome, so a long drag does not fill the log. Switching to another screen replaces the
// drag and traces again.
TEST(ArrangementEditorState, TracesADragOnceAndShowsWhereTheMacWouldLand) {
    const auto in = seatedDesk();
    auto rows = screenRows(in, {});
    // An offline row is added so that the trace has to show its "!off" mark.
    rows.push_back(offline(tile("C:x", "C", {0, 2000, 100, 100})));
    ArrangementEditorState state;
    EXPECT_TRUE(state.ghostSeats(rows).empty());

    EXPECT_EQ(state.dragScreen(bID, {-100, 0}, rows).trace,
              "canvas drag BEGIN screen=B:UUID-B1 rows=[B:UUID-B1 L:UUID-L1 C:x!off]");
    EXPECT_EQ(state.dragScreen(bID, {-1990, 30}, rows), ArrangementEditorOutcome{});
    // The travel is the total since the drag began. The second call replaces -100 with -1990 and
    // does not add to it.
    EXPECT_EQ(state.drag(), (ArrangementEditorDrag{bID, {-1990, 30}}));
    const auto offset = ArrangementSeatLiveness::committedDragOffset(bID, rows, {-1990, 30});
    ASSERT_TRUE(offset);
    // The ghost is drawn at the seat's origin, 3512 and 0, plus the committed offset and not the
    // raw travel, so it shows where a drop would really land.
    EXPECT_EQ(state.ghostSeats(rows), (std::vector<Rect>{{3512 + offset->x, offset->y, 1920, 1080}}));
    EXPECT_EQ(state.dragScreen("L:UUID-L1", {5, 5}, rows).trace,
              "canvas drag BEGIN screen=L:UUID-L1 rows=[B:UUID-B1 L:UUID-L1 C:x!off]");
}

// Each refusal returns a trace that says why and no commit, and leaves no drag behind.
TEST(ArrangementEditorState, RefusesDropsWithoutAPlaceToLand) {
    auto in = seatedDesk();
    in.pairedMacs.push_back({"C", false, false});
    // C is offline, but with a size and a seat it still has a row, so its nudge is refused for
    // being offline and not for a missing row.
    in.manager->meshScreenSizes[sid("C", "UUID-C1", "8:8:8")] = {100, 100};
    in.manager->document = MeshArrangement(
        {seat(sid("L", "UUID-L1", "builtin"), 0, 0), seat(sid("B", "UUID-B1", "4:5:6"), 3512, 0),
         seat(sid("C", "UUID-C1", "8:8:8"), 0, 2000)},
        MeshStamp{1, "L", ""});
    const auto rows = screenRows(in, {});
    const std::string dropped = "canvas drag DROPPED screen=";
    struct Case {
        const char* what;
        std::function<ArrangementEditorOutcome(ArrangementEditorState&)> act;
        std::string trace;
    };
    const Case cases[] = {
        {"an end with no movement", [&](auto& s) { return s.dropScreen(bID, {}, true, in); },
         dropped + bID + " \u2014 no live drag state (drag=nil)"},
        {"another screen's end",
         [&](auto& s) {
             // The live drag belongs to this Mac's panel, so an end reported for B has no travel
             // to use, and the trace names the screen that was being dragged.
             s.dragScreen("L:UUID-L1", {40, 0}, rows);
             return s.dropScreen(bID, {}, true, in);
         },
         dropped + bID + " \u2014 no live drag state (drag=L:UUID-L1)"},
        {"a drag that went nowhere",
         [&](auto& s) {
             s.dragScreen(bID, {0, 0}, rows);
             // The 300 points passed here do not rescue the drop: the recorded drag has zero
             // travel, and that decides.
             return s.dropScreen(bID, {300, 0}, true, in);
         },
         dropped + bID + " \u2014 zero translation"},
        {"an offline nudge",
         [&](auto& s) {
             return s.nudgeScreen("C:UUID-C1", {64, 0}, in);
         },
         dropped + "C:UUID-C1 \u2014 seat commit not allowed (offline=true)"},
        {"a tile that is gone",
         [&](auto& s) {
             return s.nudgeScreen("Z:gone", {64, 0}, in);
         },
         dropped + "Z:gone \u2014 no row for id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArrangementEditorState state;
        const auto outcome = c.act(state);
        EXPECT_EQ(outcome.trace, c.trace);
        EXPECT_EQ(outcome.commit, std::nullopt);
        // Holds for the case with another screen's end too: refusing B's drop also clears the drag
        // of the panel.
        EXPECT_EQ(state.drag(), std::nullopt);
    }
}

TEST(ArrangementEditorState, CommitsTheDroppedScreenAtItsLandingCorner) {
    const auto in = seatedDesk();
    const auto rows = screenRows(in, {});
    const ScreenID b1 = sid("B", "UUID-B1", "4:5:6");
    // Reads the rect without checking it, so the id must be that of a row in the list.
    auto landing = [&](Point t) {
        const auto r = ArrangementSeatLiveness::committedRect(bID, rows, t);
        return Point{r->minX(), r->minY()};
    };

    ArrangementEditorState state;
    // Half a point is already movement. Only a travel of exactly zero is refused as a drag that
    // went nowhere.
    state.dragScreen(bID, {0, 0.5}, rows);
    // The drop passes no travel of its own, so the commit uses the 0.5 recorded by the drag. It
    // names the screen by its identity, not its row id, and a successful drop leaves the trace
    // empty.
    EXPECT_EQ(state.dropScreen(bID, {}, true, in),
              (ArrangementEditorOutcome{std::nullopt, ArrangementEditorSeatCommit{b1, landing({0, 0.5})}}));
    EXPECT_EQ(state.drag(), std::nullopt);

    // A nudge while idle moves by the step alone; during a drag of that screen it adds the drag's travel.
    EXPECT_EQ(state.nudgeScreen(bID, {-64, 0}, in).commit,
              (ArrangementEditorSeatCommit{b1, landing({-64, 0})}));
    state.dragScreen(bID, {-1900, 0}, rows);
    // The drag's -1900 and 0 plus the step of 0 and 64 give a travel of -1900 and 64. The nudge
    // commits it and ends the drag, so the travel cannot be counted twice.
    EXPECT_EQ(state.nudgeScreen(bID, {0, 64}, in).commit,
              (ArrangementEditorSeatCommit{b1, landing({-1900, 64})}));
    EXPECT_EQ(state.drag(), std::nullopt);
    state.dragScreen("L:UUID-L1", {-1900, 0}, rows);
    // The live drag is the panel's, so its -1900 must not leak into B's nudge, which moves by 0
    // and 64 alone.
    EXPECT_EQ(state.nudgeScreen(bID, {0, 64}, in).commit,
              (ArrangementEditorSeatCommit{b1, landing({0, 64})}));
}

TEST(ArrangementEditorState, ACancelledGestureEndsTheDragWithoutACommit) {
    const auto in = seatedDesk();
    const auto rows = screenRows(in, {});
    ArrangementEditorState state;
    state.dragScreen(bID, {-1900, 0}, rows);
    // Cancelling has to clear the recorded travel, because a nudge adds it: if it stayed, the step
    // of -64 below would be committed as -1964.
    EXPECT_EQ(state.cancelDrag(bID),
              (ArrangementEditorOutcome{"canvas drag CANCELLED screen=B:UUID-B1", std::nullopt}));
    EXPECT_EQ(state.drag(), std::nullopt);
    EXPECT_TRUE(state.ghostSeats(rows).empty());
    // The stale travel is gone: a later nudge moves by its step alone.
    EXPECT_EQ(state.nudgeScreen(bID, {-64, 0}, in).commit->point,
              (Point{ArrangementSeatLiveness::committedRect(bID, rows, {-64, 0})->minX(),
                     ArrangementSeatLiveness::committedRect(bID, rows, {-64, 0})->minY()}));
}

// evaluated compares the placement and mesh signatures with the last ones it saw and refreshes
// only on a change, whereas appeared stores everything at once.
TEST(ArrangementEditorState, RefreshesItsMemoryOnTheHooks) {
    auto in = seatedDesk();
    const ScreenID b1 = sid("B", "UUID-B1", "4:5:6");
    ArrangementEditorState state;

    // The first evaluation merges the sizes once and caches no geometry.
    state.evaluated(in);
    EXPECT_EQ(state.memory().rememberedSizes.size(), 1u);
    EXPECT_TRUE(state.memory().lastKnownGeometry.empty());
    // The same inputs give the same placement signature, so this call has nothing new to cache.
    state.evaluated(in);
    EXPECT_TRUE(state.memory().lastKnownGeometry.empty());

    // B's displays change: cached.
    in.manager->peers["B"].placement = placementOf({mac("B", {screen(3, 0, 0, 2560, 1440)})});
    state.evaluated(in);
    ASSERT_EQ(state.memory().lastKnownGeometry.count("B"), 1u);
    EXPECT_EQ(state.memory().lastKnownGeometry.at("B")[0].rect, (Rect{0, 0, 2560, 1440}));

    // A size change of a known screen is not a new signature; a new mesh screen is, and merges.
    in.manager->meshScreenSizes[b1] = {1, 1};
    state.evaluated(in);
    // The mesh now says 1 by 1, but its signature lists identities without sizes, so no merge has
    // run and the memory keeps the earlier size.
    EXPECT_EQ(state.memory().rememberedSizes.at(b1), (ScreenSize{1920, 1080}));
    in.manager->meshScreenSizes[sid("B", "UUID-B2", "4:5:7")] = {800, 600};
    state.evaluated(in);
    EXPECT_EQ(state.memory().rememberedSizes.size(), 2u);
    // The merge set off by the new screen takes in the whole report, so the pending size of the
    // first screen arrives with it.
    EXPECT_EQ(state.memory().rememberedSizes.at(b1), (ScreenSize{1, 1}));

    // Appearing remembers what is seen at once.
    ArrangementEditorState fresh;
    fresh.appeared(in);
    EXPECT_EQ(fresh.memory().lastKnownGeometry.count("B"), 1u);
    EXPECT_EQ(fresh.memory().rememberedSizes.size(), 2u);
}

// The hint comes through in all three states, while the stranded flag, the split sentence and the
// merge name need a manager.
TEST(ArrangementEditorState, ShowsManagerNoticesOnlyWithAManager) {
    auto in = seatedDesk();
    in.manager->reachabilityVerdict = MeshReachability::Verdict::stranded;
    in.manager->seededThisLaunch = true;
    in.manager->seedEditor = "Studio";
    in.manager->seedTookInOtherMacs = true;
    in.splitSentence = "Split.";
    in.reachabilityHint = "Drag the screens together in Arrange displays.";
    in.arrangementSeatRefused = true;
    EXPECT_EQ(ArrangementEditorState::notices(in),
              (ArrangementEditorNotices{true, "Split.", in.reachabilityHint, true, "Mac Studio"}));

    in.manager->reachabilityVerdict = MeshReachability::Verdict::reachable;
    // The launch still counts as seeded and other Macs were taken in, but without an editor there
    // is no name to show, so the merge notice is absent.
    in.manager->seedEditor.reset();
    EXPECT_EQ(ArrangementEditorState::notices(in),
              (ArrangementEditorNotices{false, "Split.", in.reachabilityHint, true, std::nullopt}));

    // The split sentence is still set in the inputs; losing the manager alone is enough to hide
    // it.
    in.manager.reset();
    in.arrangementSeatRefused = false;
    EXPECT_EQ(ArrangementEditorState::notices(in),
              (ArrangementEditorNotices{false, std::nullopt, in.reachabilityHint, false, std::nullopt}));
}

// The merge notice stands for a first layout that took in another Mac's arrangement, and names the
// Mac that made it as the user knows it, never by its machine ID.
TEST(ArrangementEditorState, ShowsTheMergeNoticeOnlyForAMergeThatTookInAnotherMac) {
    struct Case {
        const char* what;
        bool seeded;
        std::optional<std::string> editor;
        bool tookInOthers;
        std::optional<std::string> mergedFrom;
    };
    // The first two cases have the same editor and differ only in whether other Macs were taken
    // in, so that flag alone turns the notice on. The last one shows that the flag is not enough
    // without an editor.
    const Case cases[] = {
        {"a first layout of this Mac's screens alone", true, "L", false, std::nullopt},
        {"a first layout that took in B's arrangement", true, "L", true, "Mac L"},
        {"no first layout this launch", false, std::nullopt, false, std::nullopt},
        {"seeded without an editor", true, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = seatedDesk();
        in.manager->seededThisLaunch = c.seeded;
        in.manager->seedEditor = c.editor;
        in.manager->seedTookInOtherMacs = c.tookInOthers;
        EXPECT_EQ(ArrangementEditorState::notices(in).mergedFrom, c.mergedFrom);
    }
}
