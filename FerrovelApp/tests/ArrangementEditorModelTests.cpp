// The arrangement editor's model: what it shows for its inputs, what the canvas's callbacks trace and
// commit through it, and its link to the app model.
#include <gtest/gtest.h>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Arrangement/ArrangementEditorModel.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelCore/ArrangementEditor/ArrangementSeatLiveness.h"
#include "FerrovelCore/tests/ArrangementEditorTestSupport.h"

using namespace arrangement_editor_test;

namespace {

// The row id the canvas callbacks pass, machine and screen joined by a colon; a commit names the
// same screen by the ScreenID below.
const char* bID = "B:UUID-B1";
const ScreenID b1 = sid("B", "UUID-B1", "4:5:6");

// This Mac's panel at the origin and B's one screen 2000 points to its right, both seated.
ArrangementEditorInputs seatedDesk() {
    // This Mac's panel is 1512 wide, so the seat at x 3512 leaves a gap of 2000. B's placement has
    // its screen at 0, 0 in B's own coordinates; the seats decide where it stands here.
    auto in = deskInputs();
    in.manager->meshScreenSizes = {{b1, {1920, 1080}}};
    in.manager->peers["B"].placement = placementOf({mac("B", {screen(3, 0, 0, 1920, 1080)})});
    withSeats(in, {seat(sid("L", "UUID-L1", "builtin"), 0, 0), seat(b1, 3512, 0)});
    return in;
}

// The editor over inputs the test changes; commits and fixes are recorded, and a commit is refused
// while `refuse` holds, as the app model publishes it.
struct EditorFixture : ::testing::Test {
    // Declared before the editor because making the editor already evaluates these through its
    // first callback.
    ArrangementEditorModelInputs inputs{seatedDesk(), std::nullopt};
    std::vector<ArrangementEditorSeatCommit> commits;
    std::vector<std::string> order;
    int fixes = 0;
    bool refuse = false;
    ArrangementEditorModel editor{
        ArrangementEditorModel::Sources{[this] { return inputs; },
                                        [this](const ScreenID& screen, Point point) {
                                            // The same list takes "seat" from the signal handler,
                                            // so it shows which of the two came first.
                                            order.push_back("commit");
                                            commits.push_back({screen, point});
                                            // A refusal is published through the inputs, not
                                            // returned to the editor, which has to read them again
                                            // after a commit to show it.
                                            inputs.editor.arrangementSeatRefused = refuse;
                                        },
                                        [this] { ++fixes; }}};
    TraceCapture trace;

    EditorFixture() {
        QObject::connect(&editor, &ArrangementEditorModel::seatCommitted,
                         [this] { order.push_back("seat"); });
    }
    // Replaces the editor half alone, so a test sets meshFixLayoutTrouble separately before the
    // call. The refresh is needed because nothing tells the model that the inputs changed.
    void set(const ArrangementEditorInputs& in) {
        inputs.editor = in;
        editor.refresh();
    }
    // The expected corner comes from the shared landing rule over the rows now shown. Commits are
    // recorded here without moving a seat, so it gives the same answer before and after one. The
    // translation must have a landing, as the result is dereferenced.
    Point landing(Point translation) const {
        const auto rect = ArrangementSeatLiveness::committedRect(bID, editor.screenRows(), translation);
        return Point{rect->minX(), rect->minY()};
    }
};

TEST_F(EditorFixture, ShowsTheEmptyTextOrTheCanvasWithTheWaitingMacs) {
    auto noPeers = deskInputs();
    noPeers.localDisplays.clear();
    noPeers.pairedMacs.clear();
    noPeers.reachablePeers.clear();
    // B stays paired but is missing from reachablePeers, so the text speaks of computers out of
    // reach and names none to wait for.
    auto absent = noPeers;
    absent.pairedMacs = {{"B", false, false}};
    // A Mac is waited for when it is paired and reachable but has no placement. Each call starts
    // from a copy of noPeers, so the cases don't build on each other.
    auto waiting = [&](std::vector<std::string> peers) {
        auto in = noPeers;
        for (const auto& peer : peers)
            in.pairedMacs.push_back({peer, true, true});
        in.reachablePeers = peers;
        return in;
    };
    auto rowsAndOneWaiting = seatedDesk();
    rowsAndOneWaiting.pairedMacs.push_back({"A", true, true});
    rowsAndOneWaiting.reachablePeers.push_back("A");
    struct Case {
        const char* what;
        ArrangementEditorInputs in;
        bool rows;
        QString empty;
        QString waiting;
    };
    // The names join by count: one alone, two with "and", three with commas and a final "and".
    // With rows on show the empty text goes, while the waiting text stays.
    const Case cases[] = {
        {"no paired Macs", noPeers, false, "Pair a computer to arrange it here.", ""},
        {"none present", absent, false,
         "Your other computers aren't reachable right now — they'll appear here when they're online.", ""},
        {"one waiting", waiting({"A"}), false, "Waiting for Mac A's displays…",
         "Waiting for Mac A's displays…"},
        {"two waiting", waiting({"A", "B"}), false, "Waiting for Mac A and Mac B's displays…",
         "Waiting for Mac A and Mac B's displays…"},
        {"three waiting", waiting({"A", "B", "C"}), false, "Waiting for Mac A, Mac B, and Mac C's displays…",
         "Waiting for Mac A, Mac B, and Mac C's displays…"},
        {"rows and one waiting", rowsAndOneWaiting, true, "", "Waiting for Mac A's displays…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.in);
        EXPECT_EQ(!editor.rows().isEmpty(), c.rows);
        EXPECT_EQ(editor.emptyText(), c.empty);
        EXPECT_EQ(editor.waitingText(), c.waiting);
    }
}

TEST_F(EditorFixture, ShowsTheNoticesItsInputsCallFor) {
    auto in = seatedDesk();
    in.manager->reachabilityVerdict = MeshReachability::Verdict::stranded;
    in.manager->seededThisLaunch = true;
    in.manager->seedEditor = "<b>Air</b>";
    in.manager->seedTookInOtherMacs = true;
    in.splitSentence = "Studio can't be reached.";
    in.reachabilityHint = "Reconnect Studio.";
    in.arrangementSeatRefused = true;
    inputs.meshFixLayoutTrouble = MeshFixLayoutTrouble::refused;
    set(in);
    EXPECT_TRUE(editor.showsStranded());
    EXPECT_EQ(editor.strandedTrouble(), "refused");
    EXPECT_EQ(editor.splitSentence(), "Studio can't be reached.");
    EXPECT_EQ(editor.hint(), "Reconnect Studio.");
    EXPECT_TRUE(editor.showsSeatRefused());
    // Named as the user knows the Mac; its name stays plain text.
    EXPECT_EQ(editor.mergeMessage(), "Layout merged from Mac <b>Air</b> — please double-check.");
    // B's screen stands 2000 points from this Mac's: B is isolated, this Mac is never listed.
    EXPECT_EQ(editor.isolatedNames(), QStringList{"Mac B"});

    // Without a manager the manager's notices go, whatever the inputs say; the hint stays.
    in.manager.reset();
    // This value lies outside the manager, so dropping the manager alone would not clear it.
    inputs.meshFixLayoutTrouble.reset();
    set(in);
    EXPECT_FALSE(editor.showsStranded());
    EXPECT_EQ(editor.strandedTrouble(), "");
    EXPECT_EQ(editor.splitSentence(), "");
    EXPECT_EQ(editor.mergeMessage(), "");
    EXPECT_EQ(editor.hint(), "Reconnect Studio.");
    // The legacy rows: this Mac's panel alone, and B, present, waits.
    ASSERT_EQ(editor.rows().size(), 1);
    EXPECT_EQ(editor.rows()[0].toMap()["machineName"].toString(), "This Mac");
    EXPECT_EQ(editor.waitingText(), "Waiting for Mac B's displays…");
}

TEST_F(EditorFixture, ListsEachDeadSeamWithItsWordedReason) {
    auto in = seatedDesk();
    // B beside this Mac, overlapping its panel by 50 points only, and paused.
    withSeats(in, {seat(sid("L", "UUID-L1", "builtin"), 0, 0), seat(b1, 1512, 932)});
    // The live screens share the edge at x 1512. B begins at y 932 and this Mac's panel ends at
    // 982, so 982 - 932 = 50 points touch, half of the 100 needed.
    in.livePlacement =
        placementOf({mac("L", {screen(1, 0, 0, 1512, 982)}), mac("B", {screen(3, 1512, 932, 1920, 1080)})});
    in.manager->meshScreenIDs = {{arrangement_test::ref("L", 1), sid("L", "UUID-L1", "builtin")},
                                 {arrangement_test::ref("B", 3), b1}};
    set(in);
    ASSERT_EQ(editor.deadSeams().size(), 1);
    EXPECT_EQ(
        editor.deadSeams()[0].toMap()["reason"].toString(),
        "These displays overlap by only 50 pt — need at least 100 pt for the pointer to find the edge.");
    // The overlap is still 50 points, but the pause is now the reason given: the seam keeps one
    // mark with one reason.
    in.manager->peers["B"].isPaused = true;
    set(in);
    ASSERT_EQ(editor.deadSeams().size(), 1);
    EXPECT_EQ(editor.deadSeams()[0].toMap()["reason"].toString(),
              "Mac B has paused sharing — the pointer can't cross here until it resumes.");
}

TEST_F(EditorFixture, ADragEndsInOneCommitAnnouncedFirst) {
    QSignalSpy drags(&editor, &ArrangementEditorModel::dragChanged);
    // Each call carries the whole travel from the press, so the second replaces the first: -1990,
    // not -2090.
    editor.dragScreen(bID, QPointF(-100, 0));
    editor.dragScreen(bID, QPointF(-1990, 30));
    EXPECT_EQ(editor.draggingScreenID(), bID);
    EXPECT_EQ(editor.dragTranslation(), QPointF(-1990, 30));
    ASSERT_EQ(editor.ghostSeats().size(), 1);
    EXPECT_EQ(drags.count(), 2);
    // Travel of -1990 brings B's left edge from 3512 to 1522, ten points from the panel's right
    // edge. The corner is worked out before the drag ends, from the rows it ran over.
    const Point expected = landing({-1990, 30});

    editor.dragEndedScreen(bID);
    EXPECT_EQ(commits, (std::vector<ArrangementEditorSeatCommit>{{b1, expected}}));
    // The signal comes ahead of the commit, which lets a listener prepare before the changed seats
    // arrive.
    EXPECT_EQ(order, (std::vector<std::string>{"seat", "commit"}));
    EXPECT_EQ(editor.draggingScreenID(), "");
    EXPECT_TRUE(editor.ghostSeats().isEmpty());
    // Two drag calls make one BEGIN line, and an ordinary end adds none.
    EXPECT_EQ(trace.messages("arrange"),
              (std::vector<std::string>{"canvas drag BEGIN screen=B:UUID-B1 rows=[B:UUID-B1 L:UUID-L1]"}));
}

TEST_F(EditorFixture, RefusalsAndCancelsCommitNothing) {
    const std::string dropped = "canvas drag DROPPED screen=B:UUID-B1 \u2014 ";
    editor.dragEndedScreen(bID);
    editor.dragScreen(bID, QPointF(0, 0));
    editor.dragEndedScreen(bID);
    editor.dragScreen(bID, QPointF(-1900, 0));
    editor.dragCancelledScreen(bID);
    EXPECT_TRUE(commits.empty());
    EXPECT_EQ(editor.draggingScreenID(), "");
    EXPECT_TRUE(editor.ghostSeats().isEmpty());
    // The three attempts are an end without a drag, a drag of zero travel and a cancelled one.
    // They log one, two and two lines, five in all, so the BEGIN lines are at 1 and 3.
    const auto lines = trace.messages("arrange");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], dropped + "no live drag state (drag=nil)");
    EXPECT_EQ(lines[2], dropped + "zero translation");
    EXPECT_EQ(lines[4], "canvas drag CANCELLED screen=B:UUID-B1");
    // The cancelled travel is gone: a nudge moves by its step alone.
    editor.nudgeScreen(bID, QPointF(-64, 0));
    EXPECT_EQ(commits, (std::vector<ArrangementEditorSeatCommit>{{b1, landing({-64, 0})}}));
}

TEST_F(EditorFixture, TheOverlapMessageFollowsTheLastCommit) {
    refuse = true;
    editor.nudgeScreen(bID, QPointF(-64, 0));
    EXPECT_TRUE(editor.showsSeatRefused());
    refuse = false;
    editor.nudgeScreen(bID, QPointF(-64, 0));
    EXPECT_FALSE(editor.showsSeatRefused());
    // Both nudges reached the commit callback: the editor doesn't hold back a commit because the
    // last one was refused.
    EXPECT_EQ(commits.size(), 2u);
    editor.fix();
    EXPECT_EQ(fixes, 1);
}

TEST_F(EditorFixture, EveryRefreshIsAnEvaluationOfTheHooks) {
    // Made: one evaluation, which merged the sizes and cached nothing.
    EXPECT_EQ(editor.state().memory().rememberedSizes.size(), 1u);
    EXPECT_TRUE(editor.state().memory().lastKnownGeometry.empty());
    auto in = seatedDesk();
    // B now reports a 2560 × 1440 screen. This evaluation records B's geometry, which the first
    // one left empty.
    in.manager->peers["B"].placement = placementOf({mac("B", {screen(3, 0, 0, 2560, 1440)})});
    set(in);
    EXPECT_EQ(editor.state().memory().lastKnownGeometry.count("B"), 1u);
    // Remembered sizes are added to, not replaced: B's second screen makes two.
    in.manager->meshScreenSizes[sid("B", "UUID-B2", "4:5:7")] = {800, 600};
    set(in);
    EXPECT_EQ(editor.state().memory().rememberedSizes.size(), 2u);
}

// Over the app model: it gathers from the model, re-gathers on its changes and outlives it.
TEST(ArrangementEditorOverTheAppModel, GathersOnEveryPublishedChange) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*test.defaults);
    auto model = PairingViewModel::make(test.environment(), "m-self", PairingViewModel::Options{[] {
                                            return std::optional<std::string>("Studio");
                                        }});
    ASSERT_TRUE(model->sessionManager());
    // Made without sources; setPairing supplies them from the app model.
    ArrangementEditorModel editor;
    editor.setPairing(model.get());
    EXPECT_EQ(editor.pairing(), model.get());
    EXPECT_TRUE(editor.rows().isEmpty());
    EXPECT_EQ(editor.emptyText(), "Pair a computer to arrange it here.");
    EXPECT_FALSE(editor.showsStranded()) << "no document: the verdict is undecidable";

    QSignalSpy rows(&editor, &ArrangementEditorModel::rowsChanged);
    model->setLocalDisplays({screen(1, 0, 0, 1512, 982)});
    // The test calls no refresh here, so the editor has followed the model's change by itself, and
    // with a single signal.
    EXPECT_EQ(rows.count(), 1);
    ASSERT_EQ(editor.rows().size(), 1);
    const QVariantMap tile = editor.rows()[0].toMap();
    EXPECT_EQ(tile["machineID"].toString(), "m-self");
    EXPECT_EQ(tile["machineName"].toString(), "This computer");
    EXPECT_EQ(tile["isLocal"].toBool(), true);
    EXPECT_EQ(editor.emptyText(), "");

    // The app model goes before the editor. The refresh must then empty the rows, and the nudge,
    // whose id comes from the copied tile, has nothing left to act on.
    model.reset();
    editor.refresh();
    editor.nudgeScreen(tile["id"].toString(), QPointF(64, 0));
    EXPECT_TRUE(editor.rows().isEmpty());
    EXPECT_EQ(editor.emptyText(), "Pair a computer to arrange it here.");
}

}  // namespace
