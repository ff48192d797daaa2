/*
 * Exercises docking one Mac's group of screens against the seats of paired Macs, choosing an
 * offset for a group that already has seats, and building and merging seat documents. Larger tests
 * are tables of cases, where a loop runs each row under its own trace label so that a failure
 * names the row. Machine A plays the Mac doing the arranging. Screens measure 100 by 100 points
 * unless a test sets other sizes, so expected seats follow from adding whole hundreds. Inputs are
 * built inside each test or are constants, so the tests depend on no order among themselves.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "FerrovelCore/Mesh/MeshAutoArrange.h"
#include "FerrovelCore/Mesh/MeshMigration.h"
#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

namespace ferrovel {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of the
// enum's enclosing class. Without it a failed comparison would print a raw value instead of the
// outcome's name.
inline void PrintTo(MeshAutoArrange::Outcome o, std::ostream* os) {
    *os << meshAutoArrangeOutcomeName(o);
}
}  // namespace ferrovel

using namespace mesh_test;
using Outcome = MeshAutoArrange::Outcome;
using Placement = MeshAutoArrange::GroupPlacement;

namespace {

// Has to equal the machine part of the screens built with the ID A, because that match is what
// makes a screen this Mac's own.
const MachineID arrangeA("A");

std::set<MachineID> arrangeMacs(std::initializer_list<const char*> ids) {
    std::set<MachineID> result;
    for (const char* id : ids)
        result.insert(MachineID(id));
    return result;
}

// A screen left out of the list gets no entry at all, which is how the cases express a screen that
// has not been measured.
ScreenSizeMap squares(std::initializer_list<ScreenID> screens, double side = 100) {
    ScreenSizeMap sizes;
    for (const ScreenID& s : screens)
        sizes[s] = ScreenSize{side, side};
    return sizes;
}

}  // namespace

// Two properties are checked together: which outcome is reported when docking does not go ahead,
// and that the seats then come back in the same number, order and bit pattern.
TEST(MeshAutoArrange, DockLeavesReachableSeatsAloneAndNeedsSomethingToDock) {
    const ScreenID a = builtin("A"), b = builtin("B"), c = builtin("C");
    // A covers x from 0 to 100 and B starts at 100, so the two share a full edge. In the second
    // list B starts at 500, which leaves a gap of 400 points.
    const std::vector<MeshSeat> touching{seatAt(a, 0, 0), seatAt(b, 100, 0)};
    const std::vector<MeshSeat> apart{seatAt(a, 0, 0), seatAt(b, 500, 0)};
    // Holds A's own frame only. The row that swaps it for a frame of B shows that another Mac's
    // frame does not count as something to dock.
    const ScreenFrameMap frames{{a, Rect{0, 0, 100, 100}}};
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        ScreenFrameMap frames;
        ScreenSizeMap sizes;
        std::set<MachineID> paired;
        Outcome outcome;
    };
    // The first row has no frames and still expects alreadyReachable, so reachability is judged
    // before the docking inputs are looked at. Each later row starts from stranded seats and takes
    // away one requirement: a size for the own screen, an own frame, a paired Mac among the seats,
    // a finite seat for it, or a size positive in both directions. B measuring 0 by 100 fails the
    // last of these.
    const Case cases[] = {
        {"reachable without own frames",
         touching,
         {},
         squares({a, b}),
         arrangeMacs({"B"}),
         Outcome::alreadyReachable},
        {"own screen without a size", apart, frames, squares({b}), arrangeMacs({"B"}),
         Outcome::nothingToDock},
        {"own frame of another Mac only",
         apart,
         {{b, Rect{0, 0, 100, 100}}},
         squares({a, b}),
         arrangeMacs({"B"}),
         Outcome::nothingToDock},
        {"only an unpaired Mac",
         {seatAt(a, 0, 0), seatAt(c, 500, 0)},
         frames,
         squares({a, c}),
         arrangeMacs({"B"}),
         Outcome::nothingToDock},
        {"paired seat not finite",
         {seatAt(a, 0, 0), seatAt(b, kNaN, 0)},
         frames,
         squares({a, b}),
         arrangeMacs({"B"}),
         Outcome::nothingToDock},
        {"paired seat without a positive size",
         apart,
         frames,
         {{a, {100, 100}}, {b, {0, 100}}},
         arrangeMacs({"B"}),
         Outcome::nothingToDock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Argument order matters to a reader here: seats, this Mac's local frames, sizes of the
        // measured screens, this Mac's ID, then the Macs it is paired with.
        const auto dock = MeshAutoArrange::dockOwnGroup(c.seats, c.frames, c.sizes, arrangeA, c.paired);
        EXPECT_EQ(dock.outcome, c.outcome);
        // Compared bit for bit, so that a NaN seat counts as unchanged.
        ASSERT_EQ(dock.seats.size(), c.seats.size());
        // The size assertion above aborts the test on a mismatch, so this index stays inside both
        // lists.
        for (size_t i = 0; i < c.seats.size(); ++i) {
            EXPECT_EQ(dock.seats[i].screen, c.seats[i].screen);
            EXPECT_EQ(std::memcmp(&dock.seats[i].x, &c.seats[i].x, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&dock.seats[i].y, &c.seats[i].y, sizeof(double)), 0);
        }
    }
}

// Each block states one rule for choosing the dock position, with seats chosen so that breaking
// the rule would give a different coordinate.
TEST(MeshAutoArrange, DocksAgainstPairedMacsOnlyAndTriesTheNearestFirst) {
    const ScreenID a = builtin("A"), b = builtin("B"), c = builtin("C"), d = builtin("D");
    const ScreenFrameMap square{{a, Rect{0, 0, 100, 100}}};
    {
        SCOPED_TRACE("an unpaired Mac nearby is never docked against");
        const auto dock =
            MeshAutoArrange::dockOwnGroup({seatAt(a, 1000, 0), seatAt(b, 0, 500), seatAt(c, 800, 0)}, square,
                                          squares({a, b, c}), arrangeA, arrangeMacs({"B"}));
        EXPECT_EQ(dock.outcome, Outcome::docked);
        // B covers x 0 to 100 and y 500 to 600, so A lands flush on its right edge with the tops
        // aligned. C at x 800 is much closer to A's old seat at 1000 but is not paired, so it does
        // not attract the group.
        EXPECT_EQ(dock.seats[0], seatAt(a, 100, 500));
    }
    {
        SCOPED_TRACE("equal distances go to the lower ID");
        const auto dock =
            MeshAutoArrange::dockOwnGroup({seatAt(a, 0, 0), seatAt(c, 300, 0), seatAt(b, -300, 0)}, square,
                                          squares({a, b, c}), arrangeA, arrangeMacs({"B", "C"}));
        EXPECT_EQ(dock.outcome, Outcome::docked);
        // B's right edge is at -200 and C's left edge at 300, so A would move 200 points either
        // way, to -200 or to 200. B wins although C comes first in the seat list, so the tie is
        // not settled by list order.
        EXPECT_EQ(dock.seats[0], seatAt(a, -200, 0));
    }
    {
        SCOPED_TRACE("the nearer Mac's 100-point seam before the farther Mac's full edge");
        // Tall screens make partial seams possible: two 400-point edges can touch along any part
        // of their height.
        const ScreenFrameMap tall{{a, Rect{0, 0, 100, 400}}};
        const ScreenSizeMap sizes{{a, {100, 400}}, {b, {100, 400}}, {c, {100, 50}}, {d, {100, 400}}};
        // The full edge beside B would cover C, the unpaired screen at B's top right.
        const auto dock = MeshAutoArrange::dockOwnGroup(
            {seatAt(a, 400, 300), seatAt(b, 0, 0), seatAt(c, 100, 0), seatAt(d, 2000, 0)}, tall, sizes,
            arrangeA, arrangeMacs({"B", "D"}));
        EXPECT_EQ(dock.outcome, Outcome::docked);
        // A now spans y 300 to 700 and B spans 0 to 400, so they share y 300 to 400, the 100-point
        // seam. At y 0 A would cover C, which occupies x 100 to 200 and y 0 to 50. D could offer a
        // full edge but lies 1500 points beyond A's old right edge, so the nearer Mac is exhausted
        // first.
        EXPECT_EQ(dock.seats[0], seatAt(a, 100, 300));
    }
    {
        SCOPED_TRACE("blocked everywhere beside B: beside everything, still stranded");
        const auto dock =
            MeshAutoArrange::dockOwnGroup({seatAt(a, 1000, 0), seatAt(b, 0, 0), seatAt(c, 100, 0)}, square,
                                          squares({a, b, c}), arrangeA, arrangeMacs({"B"}));
        EXPECT_EQ(dock.outcome, Outcome::stillStranded);
        // C fills x 100 to 200 directly beside B, so A ends up at C's right edge, 200. It touches
        // only an unpaired Mac there, hence the outcome stillStranded. A caller must therefore not
        // read that outcome as unchanged seats.
        EXPECT_EQ(dock.seats[0], seatAt(a, 200, 0));
    }
}

// Covers a group of two screens where one has a seat under an older identity and the other has
// none. The frames supply the group's inner layout, and the seats say where the group was.
TEST(MeshAutoArrange, DockMovesSeatsInPlaceAndAppendsUnseatedScreens) {
    // The two identities differ in the middle part and agree on the machine and on builtin, which
    // is enough for the old seat to be taken as the current screen's.
    const ScreenID current = sid("A", "NEW", "builtin"), older = sid("A", "OLD", "builtin");
    const ScreenID second = sid("A", "U2", "2:2:2"), b = builtin("B");
    const ScreenFrameMap frames{{current, Rect{0, 0, 100, 100}}, {second, Rect{100, 0, 100, 100}}};
    // The mesh still knows the screen under its older identity too, so its seat is measured.
    const ScreenSizeMap sizes{
        {current, {100, 100}}, {older, {100, 100}}, {second, {100, 100}}, {b, {100, 100}}};
    const auto dock = MeshAutoArrange::dockOwnGroup({seatAt(older, 0, 700), seatAt(b, 0, 0)}, frames, sizes,
                                                    arrangeA, arrangeMacs({"B"}));
    EXPECT_EQ(dock.outcome, Outcome::docked);
    ASSERT_EQ(dock.seats.size(), 3u);
    // The existing entry keeps its index and its older identity; only its position may change.
    // Writing the current identity here would alter which screen the entry names.
    EXPECT_EQ(dock.seats[0].screen, older);
    EXPECT_EQ(dock.seats[1], seatAt(b, 0, 0));
    EXPECT_EQ(dock.seats[2].screen, second);
    // The second screen's frame starts 100 points right of the first, and the appended seat has to
    // keep that distance. The test compares differences because the absolute dock position is not
    // what it is about.
    EXPECT_EQ(dock.seats[2].x - dock.seats[0].x, 100);
    EXPECT_EQ(dock.seats[2].y, dock.seats[0].y);
    // Checks the outcome independently: the returned seats, fed back into the reachability test
    // with the same sizes, have to pass.
    EXPECT_TRUE(MeshAutoArrange::isReachable(dock.seats, sizes, arrangeA, arrangeMacs({"B"})));
}

// A candidate offset is a seat minus the local frame of the same screen. The test shows how one is
// chosen when the seats of the group give different candidates.
TEST(MeshAutoArrange, SeatedGroupOffsetTakesTheFirstAgreeingOrWorkingOffset) {
    const ScreenID a1 = sid("A", "U1", "1:1:1"), a2 = sid("A", "U2", "2:2:2"), b = builtin("B");
    // The second screen is listed first on purpose, so that an implementation relying on the order
    // of this initializer would be noticed.
    const ScreenFrameMap frames{{a2, Rect{100, 0, 100, 100}}, {a1, Rect{0, 0, 100, 100}}};
    // Without B's size there is no measured paired Mac to test a candidate against, which makes a
    // disagreement undecidable. With B included it can be decided.
    const ScreenSizeMap own = squares({a1, a2});
    const ScreenSizeMap withB = squares({a1, a2, b});
    struct Case {
        const char* what;
        std::vector<MeshSeat> seats;
        ScreenSizeMap sizes;
        // Screens that were live before break a disagreement that geometry cannot settle.
        std::unordered_set<ScreenID> previouslyLive;
        // Absent means that the group has no seat at all. That differs from wait, where seats
        // exist but no offset can be picked yet.
        std::optional<Placement> expected;
    };
    // In the agreeing rows a2 gives 600.49 - 100 = 500.49 against a1's 500, and a1's exact offset
    // is returned, even when a2 is listed first. In the disagreeing rows a2 gives 0 - 100 = -100,
    // used only once a2 was previously live. In the colliding row, offset 0 would put a2 on B at
    // 100, while a2's 300 - 100 = 200 sets the group against B's right edge. In the last row
    // neither 0 nor 800 reaches B at 5000, so the first stays.
    const Case cases[] = {
        {"nothing seated", {seatAt(b, 0, 0)}, withB, {}, std::nullopt},
        {"agreeing within 0.49",
         {seatAt(a1, 500, 0), seatAt(a2, 600.49, 0.49)},
         own,
         {},
         Placement::offset({500, 0})},
        {"agreeing, second first in the list",
         {seatAt(a2, 600.3, -0.3), seatAt(a1, 500, 0)},
         own,
         {},
         Placement::offset({500, 0})},
        {"disagreeing, undecidable, nothing previously live",
         {seatAt(a1, 500, 0), seatAt(a2, 0, 0)},
         own,
         {},
         Placement::wait()},
        {"disagreeing, undecidable, second previously live",
         {seatAt(a1, 500, 0), seatAt(a2, 0, 0)},
         own,
         {a2},
         Placement::offset({-100, 0})},
        {"a colliding candidate is skipped",
         {seatAt(a1, 0, 0), seatAt(a2, 300, 0), seatAt(b, 100, 0)},
         withB,
         {},
         Placement::offset({200, 0})},
        {"nothing works, decidable: the first candidate",
         {seatAt(a1, 0, 0), seatAt(a2, 900, 0), seatAt(b, 5000, 0)},
         withB,
         {},
         Placement::offset({0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshAutoArrange::seatedGroupOffset(c.seats, frames, c.sizes, arrangeA, arrangeMacs({"B"}),
                                                     c.previouslyLive),
                  c.expected);
    }
}

// An empty list has no seeder. The last check pins byte order: an uppercase Z sorts before a
// lowercase a, so comparing without regard to case would choose differently.
TEST(MeshMigration, SeederIsTheLargestID) {
    EXPECT_EQ(MeshMigration::seeder({}), std::nullopt);
    EXPECT_EQ(MeshMigration::seeder({"b", "a", "c"}), "c");
    EXPECT_EQ(MeshMigration::seeder({"only"}), "only");
    EXPECT_EQ(MeshMigration::seeder({"Z", "a"}), "a");
}

// Seats are the plane's display origins shifted by their machine's offset, for those displays that
// have a screen ID.
TEST(MeshMigration, SeedsFromTheComposedPlane) {
    LayoutPlacement plane;
    plane.machines[MachineID("B")] =
        Machine{MachineID("B"), {Display{DisplayID(4), Rect{0, 0, 1920, 1080}, 1}}};
    // A's second display has no entry in the ID map below and so yields no seat. A also has no
    // offset in the plane, which counts as zero.
    plane.machines[arrangeA] = Machine{
        arrangeA,
        {Display{DisplayID(2), Rect{0, 0, 1440, 900}, 2}, Display{DisplayID(1), Rect{1440, 0, 800, 600}, 1}}};
    plane.offsets[MachineID("B")] = Point{-1920, 100};
    const std::map<DisplayRef, ScreenID> ids{
        {DisplayRef{arrangeA, DisplayID(2)}, sid("A", "U2", "builtin")},
        {DisplayRef{MachineID("B"), DisplayID(4)}, sid("B", "U4", "4:4:4")}};
    // B was added to the plane first, yet A's seat is expected first. The position of B is its
    // display origin 0,0 plus the offset -1920,100.
    EXPECT_EQ(MeshMigration::seats(plane, ids),
              (std::vector<MeshSeat>{seatAt(sid("A", "U2", "builtin"), 0, 0),
                                     seatAt(sid("B", "U4", "4:4:4"), -1920, 100)}));
    const auto seed = MeshMigration::seed(plane, ids, "B");
    ASSERT_TRUE(seed);
    // A seed starts at revision 1 under the given editor and already carries the hash of its own
    // seats.
    EXPECT_EQ(seed->stamp.revision, 1u);
    EXPECT_EQ(seed->stamp.editor, "B");
    EXPECT_TRUE(seed->contentHashMatches());
    EXPECT_EQ(seed->seats()[0].screen.machine, arrangeA);

    // When no display has an ID the result is absent rather than an empty list, so no empty
    // document is seeded.
    EXPECT_EQ(MeshMigration::seats(plane, {}), std::nullopt);
    EXPECT_EQ(MeshMigration::seed(plane, {}, "B"), std::nullopt);
}

// The merge works per screen, not per document: a screen found only in an older document survives
// beside newer seats of other screens.
TEST(MeshMigration, MergeKeepsTheLastWriterPerScreenAndDropsLegacyPlaceholders) {
    // Both b and the placeholder have an empty middle part; only the last part tells them apart.
    // Testing for the empty part alone would lose b's seat.
    const ScreenID a = builtin("A"), b = sid("B", "", "7:7:7"), placeholder = sid("C", "", "legacy");
    struct Case {
        const char* what;
        std::vector<MeshArrangement> documents;
        std::vector<MeshSeat> expected;
    };
    // Stamps compare by revision, then editor, then hash, as the three ordering rows show in turn:
    // 5 beats 3, then B beats A, then hash b beats hash a. In each the winner is listed first, so
    // simply letting later documents overwrite earlier ones would fail. The final row keeps two
    // identities that share builtin, since merging matches whole IDs and not the looser match that
    // docking uses.
    const Case cases[] = {
        {"no documents", {}, {}},
        {"higher revision wins whatever the order",
         {document({seatAt(a, 9, 9)}, 5, "A"), document({seatAt(a, 1, 1), seatAt(b, 2, 2)}, 3, "Z")},
         {seatAt(a, 9, 9), seatAt(b, 2, 2)}},
        {"equal revisions: the editor decides",
         {document({seatAt(a, 2, 2)}, 5, "B"), document({seatAt(a, 1, 1)}, 5, "A")},
         {seatAt(a, 2, 2)}},
        {"equal revision and editor: the hash decides",
         {MeshArrangement({seatAt(a, 2, 2)}, MeshStamp{5, "A", "b"}),
          MeshArrangement({seatAt(a, 1, 1)}, MeshStamp{5, "A", "a"})},
         {seatAt(a, 2, 2)}},
        {"placeholders dropped, empty UUID with another fallback kept",
         {document({seatAt(placeholder, 0, 0), seatAt(b, 3, 3)}, 1, "A")},
         {seatAt(b, 3, 3)}},
        {"only placeholders", {document({seatAt(placeholder, 0, 0)}, 1, "A")}, {}},
        {"same screen under two identities stays twice",
         {document({seatAt(sid("A", "U1", "builtin"), 0, 0), seatAt(sid("A", "U2", "builtin"), 500, 0)}, 1,
                   "A")},
         {seatAt(sid("A", "U1", "builtin"), 0, 0), seatAt(sid("A", "U2", "builtin"), 500, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshMigration::merge(c.documents), c.expected);
    }
}
