/*
 * Drives a MeshArrangementCoordinator through its three inputs, received documents, local commits
 * and screen-size updates, and checks that the returned effect, the current document and the
 * recorded store writes tell the same story. A coordinator reads its store at the first size
 * update, so the tests call updateConfiguration before they receive or commit. Documents compete
 * by stamp: a newer valid one becomes current and is written, while one that overlaps on measured
 * screens is held until the sizes change. The last two tests drop the fixed scripts, one for
 * random delivery between several Macs and one for threads that share a single coordinator.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "FerrovelNet/tests/MeshCoordinatorTestSupport.h"

using namespace mesh_test;
using Coordinator = MeshArrangementCoordinator;
using Effect = Coordinator::Effect;

namespace ferrovel {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// that holds the coordinator. Elsewhere a failed comparison of effects would fall back to the
// library's generic output.
inline void PrintTo(const MeshArrangementCoordinator::Effect& e, std::ostream* os) {
    *os << e.kindName();
    // An effect can come without a document, and then the kind name is the whole output.
    if (const MeshArrangement* doc = e.document())
        *os << " " << MeshArrangementCoordinator::documentSummary(*doc);
}
}  // namespace ferrovel

namespace {

// Two 100-point screens of A and B; overlapping seats are invalid wherever both are measured.
const ScreenSizeMap abSizes{{builtin("A"), {100, 100}}, {builtin("B"), {100, 100}}};

// B's left edge is at bx. At the default 100 it touches A's right edge, which counts as valid. Any
// bx of at least 100, or at most -100, stays clear of A, so callers vary it to get documents that
// differ in content but still validate.
std::vector<MeshSeat> apart(double bx = 100) {
    return {seatAt(builtin("A"), 0, 0), seatAt(builtin("B"), bx, 0)};
}
// B starts at 50, inside A's span of 0 to 100. The seats are therefore refused or held while both
// sizes are known, and accepted once one of them is not.
std::vector<MeshSeat> overlapping() {
    return {seatAt(builtin("A"), 0, 0), seatAt(builtin("B"), 50, 0)};
}

// A coordinator for Mac A over an empty recording store, with both screens measured. The store
// must be declared before the coordinator, because members are initialized in declaration order
// and the coordinator's initializer reads it.
struct Fixture {
    std::shared_ptr<RecordingMeshStore> store = std::make_shared<RecordingMeshStore>();
    std::shared_ptr<Coordinator> coordinator = Coordinator::make(store, "A");

    // Uses up the first update, the one that looks in the store, so later updates in a test show
    // just the effect of new sizes or of a held copy.
    Fixture() { coordinator->updateConfiguration(abSizes); }
};

}  // namespace

// One script in which each step relies on revision 5 staying current. Reordering the steps changes
// which answer the coordinator owes.
TEST(MeshArrangementCoordinator, ReceivingAppliesRepliesIgnoresAndRejects) {
    Fixture f;
    const MeshArrangement five = intact(apart(), 5, "B");
    // The effect names B as the sender. Documents that did not arrive in a message carry nullopt
    // there instead.
    EXPECT_EQ(f.coordinator->receive(five, "B"), Effect::broadcast(five, "B"));
    EXPECT_EQ(f.coordinator->current(), five);
    EXPECT_EQ(f.store->writes, std::vector<MeshArrangement>{five});

    // The same copy back: nothing sent, nothing stored.
    EXPECT_EQ(f.coordinator->receive(five, "C"), Effect::none());
    EXPECT_EQ(f.store->writeCount(), 1u);

    // An older copy: the sender is answered with the current one.
    EXPECT_EQ(f.coordinator->receive(intact(apart(300), 4, "Z"), "C"), Effect::replyTo("C", five));
    EXPECT_EQ(f.coordinator->current(), five);

    // A corrupt copy changes nothing, not even the highest revision seen.
    MeshArrangement corrupt = intact(apart(200), 90, "B");
    // Changing the editor after the stamp was made is enough to have the copy rejected, although
    // its seats are valid and 90 is above 5.
    corrupt.stamp.editor = "C";
    EXPECT_EQ(f.coordinator->receive(corrupt, "B"), Effect::none());
    // A well-formed copy is turned away as well when its revision is above the ceiling.
    EXPECT_EQ(f.coordinator->receive(intact(apart(), MeshStamp::revisionCeiling + 1, "B"), "B"),
              Effect::none());
    const auto outcome = f.coordinator->commitLocal(apart(400));
    ASSERT_TRUE(outcome.isCommitted());
    // 5 + 1 = 6. Had the rejected copies been counted, the commit would have been numbered 91 or
    // would have run into the ceiling.
    EXPECT_EQ(outcome.effect().document()->stamp.revision, 6u);
    EXPECT_EQ(f.store->writeCount(), 2u);
}

// Follows one held copy, revision 8, from arrival to release. What makes it invalid is the overlap
// of two measured screens, so a change of sizes can make the same document valid.
TEST(MeshArrangementCoordinator, HoldsTheNewestUnvalidatedCopyAndReconsidersItLater) {
    Fixture f;
    const MeshArrangement eight = intact(overlapping(), 8, "B");
    const MeshArrangement six = intact(overlapping(), 6, "B");
    // The copy is passed on although this Mac neither makes it current nor stores it, as the two
    // checks after the next receive confirm.
    EXPECT_EQ(f.coordinator->receive(eight, "B"), Effect::relay(eight, "B"));
    // Revision 6 would be held if it came alone, but 8 is already held and outranks it, so it is
    // neither kept nor relayed.
    EXPECT_EQ(f.coordinator->receive(six, "C"), Effect::none());
    EXPECT_EQ(f.coordinator->current(), std::nullopt);
    EXPECT_EQ(f.store->writeCount(), 0u);

    // An older valid copy is applied; the newer held one stays held.
    const MeshArrangement seven = intact(apart(), 7, "C");
    // A held copy does not block older valid ones: 7 is compared with the current document, and
    // there is none yet.
    EXPECT_EQ(f.coordinator->receive(seven, "C"), Effect::broadcast(seven, "C"));
    EXPECT_EQ(f.coordinator->current(), seven);

    // Same sizes, nothing new in the store beyond what was applied: the held copy is still invalid.
    auto update = f.coordinator->updateConfiguration(abSizes);
    EXPECT_TRUE(update.effects.empty());
    EXPECT_FALSE(update.currentChanged);

    // B's screen is no longer measured: the held copy validates and is applied for everyone.
    update = f.coordinator->updateConfiguration({{builtin("A"), {100, 100}}});
    // Without a size for B the overlap cannot be established, and 8 outranks the current 7. The
    // effect has no sender because a size update, not a message, released the copy.
    EXPECT_EQ(update.effects, std::vector<Effect>{Effect::broadcast(eight, std::nullopt)});
    EXPECT_TRUE(update.currentChanged);
    EXPECT_EQ(f.coordinator->current(), eight);
    EXPECT_EQ(f.store->stored, eight);

    // Nothing held any more.
    update = f.coordinator->updateConfiguration({{builtin("A"), {100, 100}}});
    EXPECT_TRUE(update.effects.empty());
    EXPECT_FALSE(update.currentChanged);
}

// Covers a start with a document already in the store: it goes through the same validation as a
// received copy and is either applied or held.
TEST(MeshArrangementCoordinator, FirstConfigurationAppliesTheStoredDocumentForEveryone) {
    auto store = std::make_shared<RecordingMeshStore>();
    const MeshArrangement stored = intact(apart(), 12, "B");
    store->stored = stored;
    const auto coordinator = Coordinator::make(store, "A");
    // Making a coordinator does not read the store. Until the first size update it has no current
    // document, even though one is stored.
    EXPECT_EQ(store->loads, 0);
    EXPECT_EQ(coordinator->current(), std::nullopt);

    const auto update = coordinator->updateConfiguration(abSizes);
    EXPECT_EQ(update.effects, std::vector<Effect>{Effect::broadcast(stored, std::nullopt)});
    EXPECT_TRUE(update.currentChanged);
    // Applying the loaded document writes it back once, although it came from this very store.
    EXPECT_EQ(store->writes, std::vector<MeshArrangement>{stored});
    // The next local edit outranks the stored revision.
    EXPECT_EQ(coordinator->commitLocal(apart(200)).effect().document()->stamp.revision, 13u);

    // A stored copy that does not validate here stays held until it does.
    auto other = std::make_shared<RecordingMeshStore>();
    other->stored = intact(overlapping(), 3, "B");
    const auto later = Coordinator::make(other, "A");
    EXPECT_TRUE(later->updateConfiguration(abSizes).effects.empty());
    EXPECT_EQ(later->current(), std::nullopt);
    // With no sizes at all nothing can be shown to overlap, so the held revision 3 is released by
    // this update.
    EXPECT_EQ(later->updateConfiguration({}).effects.size(), 1u);
    EXPECT_EQ(later->current(), other->stored);
}

TEST(MeshArrangementCoordinator, CommitsStampAboveEverythingSeenOrRefuse) {
    Fixture f;
    // An empty seat list is refused with the same outcome as an overlap. Neither refusal makes a
    // document current or writes one.
    EXPECT_EQ(f.coordinator->commitLocal({}), Coordinator::CommitOutcome::refusedInvalid());
    EXPECT_EQ(f.coordinator->commitLocal(overlapping()), Coordinator::CommitOutcome::refusedInvalid());
    EXPECT_EQ(f.coordinator->current(), std::nullopt);
    EXPECT_EQ(f.store->writeCount(), 0u);

    // A held copy at 41 sets the next revision, whatever the current one is.
    ASSERT_EQ(f.coordinator->receive(intact(apart(), 3, "B"), "B").kindName(), std::string("broadcast"));
    ASSERT_EQ(f.coordinator->receive(intact(overlapping(), 41, "B"), "B").kindName(), std::string("relay"));
    // The next revision is one above the highest seen, held copies included: current 3 and held 41
    // give 42, not 4. Numbered 4, the commit would lose to the held copy as soon as that one
    // validated.
    const auto first = f.coordinator->commitLocal(apart(300));
    ASSERT_TRUE(first.isCommitted());
    const MeshArrangement committed = *first.effect().document();
    EXPECT_EQ(first, Coordinator::CommitOutcome::committed(Effect::broadcast(committed, std::nullopt)));
    EXPECT_EQ(committed.stamp.revision, 42u);
    EXPECT_EQ(committed.stamp.editor, "A");
    // The commit must seal its new stamp with a matching hash, since a receiver rejects a document
    // whose stamp does not fit.
    EXPECT_TRUE(committed.contentHashMatches());
    EXPECT_EQ(f.coordinator->current(), committed);
    EXPECT_EQ(f.store->stored, committed);

    // The same seats again still make a new revision, and the held copy is dropped at the next update.
    EXPECT_EQ(f.coordinator->commitLocal(committed.seats()).effect().document()->stamp.revision, 43u);
    // With no sizes known the held overlap at 41 would validate, yet it is not applied because the
    // current document is already at 43.
    const auto update = f.coordinator->updateConfiguration({});
    EXPECT_TRUE(update.effects.empty());
    EXPECT_EQ(f.coordinator->current()->stamp.revision, 43u);
}

// Seats worked out from one document are committed only while it is still current: a change made
// meanwhile (a user's edit, a repair on another queue, a peer's document) is never overwritten by them.
TEST(MeshArrangementCoordinator, AnEditWorkedOutFromAnOlderDocumentIsSuperseded) {
    Fixture f;
    // Passing an empty optional is not the same as leaving the argument out. It says the seats
    // were worked out while there was no document, so it succeeds now and is superseded once a
    // document exists. A call without the argument makes no such check.
    const std::optional<MeshArrangement> none;
    ASSERT_TRUE(f.coordinator->commitLocal(apart(100), none).isCommitted());

    struct Row {
        const char* what;
        std::function<void()> meanwhile;
        uint64_t currentRevision;
    };
    // The rows build on each other and must run in this order: the first commit made revision 1,
    // the local commit makes 2, and the peer's document then lifts it to 9.
    const Row rows[] = {
        {"another local commit", [&] { ASSERT_TRUE(f.coordinator->commitLocal(apart(200)).isCommitted()); },
         2},
        {"a peer's document adopted", [&] { f.coordinator->receive(intact(apart(300), 9, "B"), "B"); }, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Taken before the change, so the basis is out of date by the time the commit is tried.
        const auto before = f.coordinator->current();
        row.meanwhile();
        const auto changed = f.coordinator->current();
        ASSERT_EQ(changed->stamp.revision, row.currentRevision);
        // These seats are valid, so the outcome has to be superseded and not refusedInvalid. The
        // stale basis alone stops them.
        EXPECT_EQ(f.coordinator->commitLocal(apart(500), before), Coordinator::CommitOutcome::superseded());
        EXPECT_EQ(f.coordinator->current(), changed);
        EXPECT_EQ(f.coordinator->commitLocal(apart(500), none), Coordinator::CommitOutcome::superseded());
    }
    // Worked out again from what is current, it commits above it.
    const auto current = f.coordinator->current();
    // The basis now equals the current document, so the commit goes through at 9 + 1 = 10.
    const auto again = f.coordinator->commitLocal(apart(500), current);
    ASSERT_TRUE(again.isCommitted());
    EXPECT_EQ(again.effect().document()->stamp.revision, 10u);
    EXPECT_EQ(f.coordinator->current()->seats(), apart(500));
}

// Revisions must not pass the ceiling, because receivers reject anything above it. The ceiling
// itself is still usable.
TEST(MeshArrangementCoordinator, RefusesACommitThatWouldPassTheRevisionCeiling) {
    TraceCapture trace;
    Fixture f;
    const uint64_t ceiling = MeshStamp::revisionCeiling;
    ASSERT_FALSE(f.coordinator->receive(intact(apart(), ceiling - 1, "B"), "B").isNone());
    // Starting from ceiling - 1, this commit lands exactly on the ceiling and takes the last free
    // revision.
    const auto atCeiling = f.coordinator->commitLocal(apart(200));
    ASSERT_TRUE(atCeiling.isCommitted());
    EXPECT_EQ(atCeiling.effect().document()->stamp.revision, ceiling);

    const auto before = f.coordinator->current();
    trace.clear();
    // The seats are fine, but no revision is left. The outcome is the same one that bad seats get,
    // so the trace message is what tells the two apart.
    EXPECT_EQ(f.coordinator->commitLocal(apart(300)), Coordinator::CommitOutcome::refusedInvalid());
    EXPECT_EQ(f.coordinator->current(), before);
    EXPECT_EQ(trace.messages(),
              std::vector<std::string>{"commit REFUSED \xE2\x80\x94 revision ceiling reached"});
    // Peers still take a copy at the ceiling itself.
    auto peer = Coordinator::make(std::make_shared<RecordingMeshStore>(), "B");
    peer->updateConfiguration(abSizes);
    EXPECT_EQ(peer->receive(*before, "A").kindName(), std::string("broadcast"));
}

TEST(MeshArrangementCoordinator, PairOriginsAreOffsetsFromThisMacsFirstScreen) {
    Fixture f;
    // No document gives nullopt. That differs from the case further down where a document exists
    // but no display ID matches, which gives a stamp with an empty list.
    EXPECT_EQ(f.coordinator->currentPairOrigins("B", {}), std::nullopt);
    const ScreenID a1 = sid("A", "UA1", "1:1:1"), a2 = sid("A", "UA2", "2:2:2");
    const ScreenID b1 = sid("B", "UB1", "3:3:3"), c1 = sid("C", "UC1", "4:4:4");
    // Dropping all sizes lets the test commit seats that lie a few points apart without having
    // them judged as overlapping.
    f.coordinator->updateConfiguration({});
    // a1 sorts first, so it is the anchor though it is not the leftmost.
    const auto commit = f.coordinator->commitLocal(
        {seatAt(a2, 97.5, 10), seatAt(a1, 100, 10), seatAt(b1, 102.5, 7.5), seatAt(c1, 5000, 0)});
    ASSERT_TRUE(commit.isCommitted());
    // The entry for display 2 differs from a2 in its second part and agrees in the third. The
    // expected origins contain display 2, so a lookup must succeed on that weaker match too.
    const std::unordered_map<ScreenID, uint32_t> displayIDs{
        {a1, 1}, {sid("A", "OTHER-UUID", "2:2:2"), 2}, {b1, 7}, {c1, 9}};
    const auto origins = f.coordinator->currentPairOrigins("B", displayIDs);
    ASSERT_TRUE(origins);
    EXPECT_EQ(origins->stamp, commit.effect().document()->stamp);
    // Each origin is the seat minus a1's seat at (100, 10), with halves rounded away from zero: a2
    // gives 97.5 - 100 = -2.5, so -3, and b1 gives (2.5, -2.5), so (3, -3). c1 is left out
    // although it has a display ID, because the pair is A and B.
    EXPECT_EQ(origins->origins,
              (std::vector<WireDisplayVirtualOrigin>{{"A", 1, 0, 0}, {"A", 2, -3, 0}, {"B", 7, 3, -3}}));

    // A peer without seats gets this Mac's origins only; seats without a display ID are skipped.
    EXPECT_EQ(f.coordinator->currentPairOrigins("D", displayIDs)->origins,
              (std::vector<WireDisplayVirtualOrigin>{{"A", 1, 0, 0}, {"A", 2, -3, 0}}));
    EXPECT_TRUE(f.coordinator->currentPairOrigins("B", {})->origins.empty());

    // No seat of this Mac: nothing to project.
    auto other = Coordinator::make(std::make_shared<RecordingMeshStore>(), "Q");
    other->updateConfiguration({});
    // The document seats B's screen and none of Q's, so there is no anchor to measure offsets
    // from.
    ASSERT_TRUE(other->commitLocal({seatAt(b1, 0, 0)}).isCommitted());
    EXPECT_EQ(other->currentPairOrigins("B", displayIDs), std::nullopt);
}

// Pins the exact text of the trace lines, so a change of wording, field order or shortening breaks
// this test.
TEST(MeshArrangementCoordinator, TracesReceivedDocumentsCommitsAndRefusals) {
    TraceCapture trace;
    auto store = std::make_shared<RecordingMeshStore>();
    const auto coordinator = Coordinator::make(store, "A");
    coordinator->updateConfiguration(abSizes);
    const MeshArrangement doc = intact(
        {seatAt(builtin("A"), 0, 0), seatAt(builtin("B-long-machine-id"), 100, 0)}, 5, "editor-longer");
    coordinator->receive(doc, "B");
    coordinator->receive(doc, "peer-with-a-long-id");
    MeshArrangement corrupt = doc;
    corrupt.stamp.contentHash = "";
    coordinator->receive(corrupt, "\xC3\xA9t\xC3\xA9-machine");
    coordinator->commitLocal(overlapping());
    // Machine and editor names are cut to six characters and the hash to eight, which turns
    // B-long-machine-id into B-long.
    const std::string summary =
        "rev=5 editor=editor hash=" + doc.stamp.contentHash.substr(0, 8) + " seats=2 machines=[A,B-long]";
    // The second peer sends the document that is already current, hence ignore. The accented peer
    // name shows that the cut counts characters, not bytes: its first six characters take eight
    // bytes, and cutting at six bytes would lose the last two.
    EXPECT_EQ(trace.messages(), (std::vector<std::string>{
                                    "recv-doc peer=B applyAndRelay " + summary,
                                    "recv-doc peer=peer-w ignore " + summary,
                                    "recv-doc peer=\xC3\xA9t\xC3\xA9-ma rejectCorrupt rev=5 editor=editor "
                                    "hash=- seats=2 machines=[A,B-long]",
                                    "commit REFUSED \xE2\x80\x94 overlaps what this Mac can measure, seats=2",
                                }));
    trace.clear();
    auto heldStore = std::make_shared<RecordingMeshStore>();
    heldStore->stored = intact(apart(), 2, "A");
    // Stands for a relaunch: a new coordinator finds revision 2 in its store, and applying it is
    // traced as apply-held, not as a received document.
    const auto restarted = Coordinator::make(heldStore, "A");
    restarted->updateConfiguration(abSizes);
    const auto committed = restarted->commitLocal(apart(300));
    EXPECT_EQ(
        trace.messages(),
        (std::vector<std::string>{"apply-held " + Coordinator::documentSummary(intact(apart(), 2, "A")),
                                  "commit " + Coordinator::documentSummary(*committed.effect().document())}));
    EXPECT_EQ(Coordinator::machineList({}), "[]");
    // Names are sorted, and shortening does not merge them: alpha-one and alpha-two stay two
    // entries that read alike.
    EXPECT_EQ(Coordinator::machineList({"zeta", "alpha-one", "alpha-two"}), "[alpha-,alpha-,zeta]");
}

// Copies meet in every order: whatever the bus does, once it is empty every Mac holds the greatest
// committed document.
TEST(MeshArrangementCoordinator, CopiesConvergeOnTheGreatestCommitWhateverTheDeliveryOrder) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        // The seed decides all random choices of the round, so a failing seed reported by the
        // scoped trace can be run again by itself.
        std::mt19937 random(seed);
        const int count = 3 + static_cast<int>(random() % 3);
        std::vector<std::string> ids;
        ScreenSizeMap sizes;
        for (int i = 0; i < count; ++i) {
            ids.push_back(std::string(1, static_cast<char>('A' + i)));
            // All Macs get the same sizes, so a document that validates on one validates on the
            // others and none stays held for want of a measurement.
            sizes[builtin(ids.back())] = ScreenSize{100, 100};
        }
        MeshBus bus;
        for (const std::string& id : ids) {
            auto coordinator = Coordinator::make(std::make_shared<InMemoryMeshArrangementStore>(), id);
            coordinator->updateConfiguration(sizes);
            bus.add(coordinator);
        }
        std::optional<MeshStamp> greatest;
        int commits = 0;
        // Runs until twelve commits are made and the bus is empty. Stopping earlier would compare
        // Macs that still have copies on the way.
        while (commits < 12 || !bus.pool.empty()) {
            // An empty pool forces a commit, as there is nothing to deliver and the modulo below
            // would divide by zero. Otherwise about one turn in four commits while commits remain.
            if (commits < 12 && (bus.pool.empty() || random() % 4 == 0)) {
                // Every Mac's screen in its own cell of a row, in a random order: never overlapping.
                std::vector<int> cells(count);
                for (int i = 0; i < count; ++i)
                    cells[i] = i;
                std::shuffle(cells.begin(), cells.end(), random);
                // Shifting a screen by whole rows keeps positions distinct: with three Macs, cell
                // 1 and shift 2 give 100 + 600 = 700, and another cell cannot reach 700 because it
                // differs modulo three cells.
                std::vector<MeshSeat> seats;
                for (int i = 0; i < count; ++i)
                    seats.push_back(seatAt(builtin(ids[i]),
                                           100.0 * cells[i] + static_cast<double>(random() % 3) * 100 * count,
                                           0));
                const std::string& editor = ids[random() % ids.size()];
                const auto outcome = bus.nodes[editor]->commitLocal(seats);
                ASSERT_TRUE(outcome.isCommitted());
                const MeshStamp stamp = outcome.effect().document()->stamp;
                // Compares whole stamps, not revisions. Two Macs that have not heard from each
                // other can both commit revision 1, and the stamp order has to pick one winner.
                if (!greatest || *greatest < stamp)
                    greatest = stamp;
                bus.carryOut(editor, outcome.effect());
                ++commits;
            } else {
                const size_t index = random() % bus.pool.size();
                bus.deliver(index, random() % 8 == 0);
            }
        }
        const auto reference = bus.nodes.begin()->second->current();
        ASSERT_TRUE(reference);
        // The expected stamp comes from the commits themselves, so Macs that agree on a wrong
        // document still fail here.
        EXPECT_EQ(reference->stamp, *greatest);
        for (const auto& [id, node] : bus.nodes) {
            SCOPED_TRACE(id);
            EXPECT_EQ(node->current(), reference);
        }
    }
}

// Calls back into the coordinator from inside store writes and trace output while three threads
// receive, commit and update. If the coordinator held the lock that current() needs during such a
// call, the test would hang.
TEST(MeshArrangementCoordinator, CallbacksIntoTheCoordinatorFromStoreAndTraceDoNotDeadlock) {
    auto store = std::make_shared<RecordingMeshStore>();
    const auto coordinator = Coordinator::make(store, "A");
    // The coordinator keeps the store and the store keeps the callback, so capturing a shared
    // pointer would form a cycle and neither would be freed.
    std::weak_ptr<Coordinator> weak = coordinator;
    std::atomic<int> callbacks{0};
    store->onStore = [&] {
        if (auto c = weak.lock()) {
            (void)c->current();
            ++callbacks;
        }
    };
    TraceCapture trace([&](const std::string&, const std::string&) {
        if (auto c = weak.lock())
            (void)c->current();
    });
    coordinator->updateConfiguration(abSizes);

    constexpr int rounds = 300;
    // Guards the list of stamps alone. The calls to the coordinator are left outside it so that
    // they really overlap.
    std::mutex stampsLock;
    std::vector<MeshStamp> offered;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            // Revisions climb from 0 to 96 and then start again at 0, so many offers are stale by
            // the time they arrive.
            const MeshArrangement doc = intact(apart(100 + i), static_cast<uint64_t>(i % 97), "P");
            coordinator->receive(doc, "P");
            std::lock_guard guard(stampsLock);
            // Recorded whether or not the copy was accepted: the greatest stamp offered must win
            // in either case.
            offered.push_back(doc.stamp);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            // B goes from -100 down to -399, left of A, so these seats do not overlap and differ
            // from the peer's.
            const auto outcome = coordinator->commitLocal(apart(-100 - i));
            if (outcome.isCommitted()) {
                std::lock_guard guard(stampsLock);
                offered.push_back(outcome.effect().document()->stamp);
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i)
            coordinator->updateConfiguration(abSizes);
    });
    for (auto& t : threads)
        t.join();
    ASSERT_FALSE(offered.empty());
    const MeshStamp greatest = *std::max_element(offered.begin(), offered.end());
    EXPECT_EQ(coordinator->current()->stamp, greatest);
    // Without this check the test could pass with the store callback never having run.
    EXPECT_GT(callbacks.load(), 0);
    // The last write is the newest document: a slow writer never puts an older one back.
    EXPECT_EQ(store->stored->stamp, greatest);
    // Stamps must rise strictly from write to write, so an overtaken write has to be skipped and
    // not merely followed by a newer one.
    for (size_t i = 1; i < store->writes.size(); ++i)
        EXPECT_LT(store->writes[i - 1].stamp, store->writes[i].stamp);
}
