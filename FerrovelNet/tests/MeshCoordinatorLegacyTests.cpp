/*
 * Feeds a coordinator the two older layout forms, a peer's list of display origins and per-desk
 * documents in the store, and checks how each becomes an ordinary mesh commit. Origins are matched
 * to screens through a display ID table, shifted into the mesh's coordinates and committed if the
 * result validates. Per-desk documents are merged when no mesh document exists, and are removed
 * from the store whether or not the merge succeeds. A failed merge must leave the coordinator able
 * to seed, so the order of migrating first and seeding afterwards matters.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/tests/MeshCoordinatorTestSupport.h"

using namespace mesh_test;
using Coordinator = MeshArrangementCoordinator;
using Effect = Coordinator::Effect;

namespace {

const std::string em = "\xE2\x80\x94";
const ScreenID a = builtin("A"), b1 = sid("B", "B1", "1:1:1"), b2 = sid("B", "B2", "2:2:2"), c = builtin("C");

// Gives each listed screen a size of 100 by 100. Overlaps are detected between measured screens,
// so a test has to list the screens whose collisions it wants refused.
ScreenSizeMap squares(std::initializer_list<ScreenID> screens) {
    ScreenSizeMap sizes;
    for (const ScreenID& s : screens)
        sizes[s] = ScreenSize{100, 100};
    return sizes;
}

// Builds Mac A's coordinator and brings the seats in as revision 3 from C, so they count as a
// peer's document and not as a local edit. Empty seats leave it without a document. Pass a store
// to inspect or change it afterwards.
std::shared_ptr<Coordinator> withDocument(const std::vector<MeshSeat>& seats,
                                          std::shared_ptr<RecordingMeshStore> store = nullptr) {
    auto coordinator = Coordinator::make(store ? store : std::make_shared<RecordingMeshStore>(), "A");
    coordinator->updateConfiguration(squares({a, b1, b2, c}));
    if (!seats.empty()) {
        EXPECT_FALSE(coordinator->receive(intact(seats, 3, "C"), "C").isNone());
    }
    return coordinator;
}

// b1 and c share the number 1: display IDs are unique within a machine, so a lookup has to take
// the machine name into account as well.
const std::unordered_map<ScreenID, uint32_t> displayIDs{{a, 5}, {b1, 1}, {b2, 2}, {c, 1}};

}  // namespace

TEST(MeshCoordinatorLegacy, AcceptsEachRevisionAboveThePeersWatermarkOnce) {
    TraceCapture trace;
    const auto coordinator = withDocument({seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 200, 0)});
    const std::vector<WireDisplayVirtualOrigin> origins{{"B", 1, 0, 0}, {"B", 2, 100, 0}, {"A", 5, -100, 0}};
    // Revision 0 is refused from a peer not heard before, so a peer's first usable revision is 1.
    EXPECT_EQ(coordinator->receiveLegacy(origins, 0, "B", "B", displayIDs), Effect::none());
    // b1 sits at 100 with origin 0, a shift of 100, which puts A at 0 and b2 at 200. Those are the
    // seats already current, yet the merge still commits and broadcasts.
    const Effect merged = coordinator->receiveLegacy(origins, 1, "B", "B", displayIDs);
    ASSERT_NE(merged.document(), nullptr);
    EXPECT_EQ(merged, Effect::broadcast(*coordinator->current(), std::nullopt));
    EXPECT_EQ(coordinator->receiveLegacy(origins, 1, "B", "B", displayIDs), Effect::none());

    // A refused merge still advances the watermark: the same revision is not tried again.
    const std::vector<WireDisplayVirtualOrigin> overlapping{{"B", 1, 0, 0}, {"B", 2, 50, 0}};
    trace.clear();
    EXPECT_EQ(coordinator->receiveLegacy(overlapping, 5, "B", "B", displayIDs), Effect::none());
    EXPECT_EQ(trace.messages().size(), 1u);  // the commit refusal
    trace.clear();
    EXPECT_EQ(coordinator->receiveLegacy(overlapping, 5, "B", "B", displayIDs), Effect::none());
    // Both calls return none, so the silent trace is what shows that the second one stopped at the
    // watermark and did not reach the commit.
    EXPECT_TRUE(trace.messages().empty());
    // Another peer has its own watermark.
    EXPECT_FALSE(coordinator->receiveLegacy({{"C", 1, 0, 100}}, 1, "C", "C", displayIDs).isNone());
}

// The merge finds the shift that carries the peer's origins onto its seats in the mesh, then
// applies it to the origins it can match. Seats of other Macs stay where they are.
TEST(MeshCoordinatorLegacy, MergesThePairIntoTheMeshAroundThePeersAnchor) {
    struct Case {
        const char* what;
        std::vector<MeshSeat> current;
        std::unordered_map<ScreenID, uint32_t> displayIDs;
        std::vector<WireDisplayVirtualOrigin> origins;
        std::vector<MeshSeat> expected;  // empty: nothing committed
    };
    // Without an ID for b1 the peer's anchor has no origin, which forces the fallback to the
    // smallest x and y.
    auto withoutB1 = displayIDs;
    withoutB1.erase(b1);
    // In the first case b1 at (100, 0) has origin (0, 0), so the shift is (100, 0) and A's (-100,
    // -100) lands on (0, -100). In the second the peer's minima are (500, 40) for seats and (200,
    // 10) for origins, so the shift is (300, 30): b2 lands on (500, 40), and b1 follows at (400,
    // 40) because it was 100 to its left.
    const Case cases[] = {
        {"anchor with an origin; one seat and one origin of another display; C untouched",
         {seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 200, 0), seatAt(c, 0, 100)},
         displayIDs,
         {{"B", 1, 0, 0}, {"B", 2, 0, 100}, {"A", 9, -100, -100}},
         {seatAt(a, 0, -100), seatAt(b1, 100, 0), seatAt(b2, 100, 100), seatAt(c, 0, 100)}},
        {"anchor without a display ID: per-axis minima; the unmatched seat keeps its offset",
         {seatAt(a, 0, 0), seatAt(b1, 500, 40), seatAt(b2, 600, 40)},
         withoutB1,
         {{"B", 2, 200, 10}, {"A", 5, 0, 0}},
         {seatAt(a, 300, 30), seatAt(b1, 400, 40), seatAt(b2, 500, 40)}},
        {"no seat of the peer: the origins alone, measurable screens only",
         {seatAt(a, 0, 0)},
         displayIDs,
         {{"A", 5, 0, 0}, {"B", 1, 100, 0}, {"B", 2, 200, 0}, {"B", 9, 300, 0}},
         {seatAt(a, 0, 0), seatAt(b1, 100, 0), seatAt(b2, 200, 0)}},
        {"no origin of the peer: the origins alone",
         {seatAt(a, 0, 0), seatAt(b1, 100, 0)},
         displayIDs,
         {{"A", 5, 40, 0}},
         {seatAt(a, 40, 0)}},
        {"no document, one measurable screen and one origin",
         {},
         displayIDs,
         {{"C", 7, 10, 20}},
         {seatAt(c, 10, 20)}},
        {"nothing to seat", {}, displayIDs, {{"Z", 1, 0, 0}}, {}},
        {"a merge that overlaps is refused",
         {seatAt(a, 0, 0), seatAt(b1, 100, 0)},
         displayIDs,
         {{"B", 1, 0, 0}, {"A", 5, 50, 0}},
         {}},
    };
    // An unknown display number is still matched when a Mac has one candidate screen and one
    // origin, as with A's 9 and C's 7. B's 9 is dropped because B has two screens. In the overlap
    // case the shift is 100, so A lands on 150, inside b1's 100 to 200.
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        // A new coordinator for each case, so revision 1 is above the peer's watermark every time.
        const auto coordinator = withDocument(cs.current);
        const auto before = coordinator->current();
        const Effect effect = coordinator->receiveLegacy(cs.origins, 1, "B", "B", cs.displayIDs);
        if (cs.expected.empty()) {
            EXPECT_EQ(effect, Effect::none());
            EXPECT_EQ(coordinator->current(), before);
        } else {
            ASSERT_NE(effect.document(), nullptr);
            EXPECT_EQ(effect.document()->seats(), cs.expected);
            // No sender is named although B's message caused it: the merge is a new commit of this
            // Mac, not B's document passed on.
            EXPECT_EQ(effect, Effect::broadcast(*coordinator->current(), std::nullopt));
        }
    }
}

TEST(MeshCoordinatorLegacy, MigratesPerDeskDocumentsOncePerLaunch) {
    // Z's seat lies exactly on A's, and the merged result expected below does not contain it.
    const MeshArrangement deskOne = intact({seatAt(a, 0, 0), seatAt(sid("Z", "", "legacy"), 0, 0)}, 5, "A");
    // This revision is above the ceiling. Its seats still join the merge, but its number must not
    // influence the new revision.
    const MeshArrangement deskTwo = intact({seatAt(b1, 100, 0)}, MeshStamp::revisionCeiling + 3, "B");
    TraceCapture trace;
    {
        SCOPED_TRACE("a stored mesh document wins");
        auto store = std::make_shared<RecordingMeshStore>();
        store->stored = intact({seatAt(a, 0, 0)}, 1, "A");
        store->legacy = {deskOne, deskTwo};
        const auto coordinator = Coordinator::make(store, "A");
        trace.clear();
        // No size update has run, so the coordinator has no current document yet. The migration
        // has to notice the stored one itself.
        EXPECT_EQ(coordinator->migrateLegacyDocumentsIfNeeded(), Effect::none());
        EXPECT_TRUE(store->legacy.empty());
        EXPECT_EQ(store->writeCount(), 0u);
        EXPECT_EQ(trace.messages(),
                  std::vector<std::string>{"legacy merge skipped " + em +
                                           " a layout already exists; dropped 2 per-desk documents"});
        EXPECT_FALSE(coordinator->didSeedThisLaunch());
    }
    {
        SCOPED_TRACE("a current document in memory wins");
        auto store = std::make_shared<RecordingMeshStore>();
        const auto coordinator = withDocument({seatAt(a, 0, 0)}, store);
        // Emptying the store leaves the document in memory as the one thing that can stop the
        // merge.
        store->stored.reset();
        store->legacy = {deskOne};
        EXPECT_EQ(coordinator->migrateLegacyDocumentsIfNeeded(), Effect::none());
        EXPECT_TRUE(store->legacy.empty());
    }
    {
        SCOPED_TRACE("merged and committed above every legacy revision under the ceiling");
        auto store = std::make_shared<RecordingMeshStore>();
        const auto coordinator = Coordinator::make(store, "A");
        coordinator->updateConfiguration(squares({a, b1}));
        EXPECT_EQ(coordinator->migrateLegacyDocumentsIfNeeded(), Effect::none());  // nothing yet: looks again
        store->legacy = {deskTwo, deskOne};
        trace.clear();
        const Effect effect = coordinator->migrateLegacyDocumentsIfNeeded();
        ASSERT_NE(effect.document(), nullptr);
        EXPECT_EQ(effect.document()->seats(), (std::vector<MeshSeat>{seatAt(a, 0, 0), seatAt(b1, 100, 0)}));
        // 5 + 1 = 6, from the first desk's revision. Counting the other desk's number would leave
        // no valid revision to commit.
        EXPECT_EQ(effect.document()->stamp.revision, 6u);
        EXPECT_TRUE(coordinator->didSeedThisLaunch());
        EXPECT_EQ(coordinator->seedEditorName(), "A");
        EXPECT_TRUE(store->legacy.empty());
        EXPECT_EQ(trace.messages().back(), "legacy merge from 2 documents \xE2\x86\x92 " +
                                               Coordinator::documentSummary(*coordinator->current()));
        const int reads = store->legacyReads;
        store->legacy = {deskOne};
        EXPECT_EQ(coordinator->migrateLegacyDocumentsIfNeeded(), Effect::none());
        // After a successful merge the call returns before it reads the store, so a per-desk
        // document that turns up later is not picked up in this launch.
        EXPECT_EQ(store->legacyReads, reads);
    }
    {
        SCOPED_TRACE("a merge that does not validate leaves seeding possible");
        auto store = std::make_shared<RecordingMeshStore>();
        const auto coordinator = Coordinator::make(store, "A");
        coordinator->updateConfiguration(squares({a, b1}));
        store->legacy = {intact({seatAt(a, 0, 0), seatAt(b1, 50, 0)}, 2, "A")};
        trace.clear();
        EXPECT_EQ(coordinator->migrateLegacyDocumentsIfNeeded(), Effect::none());
        EXPECT_EQ(trace.messages().back(),
                  "legacy merge REFUSED from 1 documents, 2 seats " + em + " seeding instead");
        // The refused documents are removed too, so the same failing merge is not repeated.
        EXPECT_TRUE(store->legacy.empty());
        EXPECT_FALSE(coordinator->didSeedThisLaunch());
        // Places B's display 100 to the right of A's, so the seeded seats touch without
        // overlapping. The table passed below maps each machine and display number to its screen.
        LayoutPlacement plane;
        plane.machines[MachineID("A")] =
            Machine{MachineID("A"), {Display{DisplayID(5), Rect{0, 0, 100, 100}, 2}}};
        plane.machines[MachineID("B")] =
            Machine{MachineID("B"), {Display{DisplayID(1), Rect{0, 0, 100, 100}, 2}}};
        plane.offsets[MachineID("B")] = Point{100, 0};
        EXPECT_FALSE(coordinator
                         ->seedIfNeeded(plane,
                                        {{DisplayRef{MachineID("A"), DisplayID(5)}, a},
                                         {DisplayRef{MachineID("B"), DisplayID(1)}, b1}},
                                        {"A"})
                         .isNone());
    }
}

// A legacy merge of this Mac's own seats took in no other Mac; one holding B's did.
TEST(MeshCoordinatorLegacy, RecordsWhetherTheMergeTookInAnotherMac) {
    struct Case {
        const char* what;
        std::vector<MeshArrangement> legacy;
        bool tookInOthers;
    };
    const Case cases[] = {
        {"this Mac's seats alone", {intact({seatAt(a, 0, 0)}, 2, "A")}, false},
        {"with B's", {intact({seatAt(a, 0, 0)}, 2, "A"), intact({seatAt(b1, 100, 0)}, 3, "B")}, true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        auto store = std::make_shared<RecordingMeshStore>();
        const auto coordinator = Coordinator::make(store, "A");
        coordinator->updateConfiguration(squares({a, b1}));
        store->legacy = cs.legacy;
        ASSERT_NE(coordinator->migrateLegacyDocumentsIfNeeded().document(), nullptr);
        // Both merges count as this launch's seed. What separates them is the next flag, which
        // tells whether another Mac's seats came in.
        EXPECT_TRUE(coordinator->didSeedThisLaunch());
        EXPECT_EQ(coordinator->seedTookInOtherMacs(), cs.tookInOthers);
    }
}
