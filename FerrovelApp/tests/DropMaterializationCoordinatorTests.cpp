/*
 * Drives a drop coordinator through the life of one drag and checks what reaches the disk, the
 * publisher, the observer and the trace. CoordinatorRig wires a real staging store and admission
 * controller to a recording publisher and observer, with a manually driven dispatcher. Tests add
 * items, deliver their bytes where needed, and then end the drag by cancel, abandonAll, the
 * gesture's end or release of the coordinator. Time moves only when a test advances the
 * dispatcher, and observer results are read after runUntilIdle has drained the queues.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DropMaterializationCoordinator.h"
#include "FerrovelApp/CrossedDrop/IncomingDropMountPublisher.h"
#include "FerrovelApp/tests/RecordingIncomingDrop.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using ferrovel::testsupport::RecordingPublisher;
using State = DropTransferState;

namespace {

using ferrovel::nanoseconds::second;
const DragSessionID coordinatorSession{0x1, 0xab};
// The session's two numbers in hexadecimal, sixteen digits each with leading zeros: 0x1, then
// 0xab. Publisher calls, row ids and traces are compared with this text, so it has to change
// together with coordinatorSession.
const std::string coordinatorHex = "000000000000000100000000000000ab";

// Keys that differ in the item number name different items of the same drag; repeating a number is
// how a test asks for the same item again.
DragRepresentationKey keyOf(uint32_t item, uint32_t representation = 1) {
    return {coordinatorSession, item, DragRepresentationID{representation}};
}

// What the progress center would have been told, in order.
class RecordingObserver final : public CrossedDropActivityObserving {
public:
    int changes = 0;
    // One end of the drag as the observer saw it: abandoned is true after abandonAll and false
    // after cancel. The defaulted comparison lets a test match the whole list, so a second,
    // unwanted end fails it too.
    struct Ended {
        bool abandoned;
        std::vector<std::string> names;
        bool operator==(const Ended&) const = default;
    };
    std::vector<Ended> ended;

    void activityChanged() override { ++changes; }
    void gestureEnded(bool abandoned, std::vector<std::string> names) override {
        ended.push_back({abandoned, std::move(names)});
    }
};

// Members are destroyed in reverse order, so the coordinator goes before the dispatcher whose
// queues it uses, and the temporary folder goes last, after whatever may still touch its files.
struct CoordinatorRig {
    testsupport::TemporaryFolder temporary{"ferrovel-coordinator"};
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<platform::FileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<DragStagedFileStore> store = DragStagedFileStore::make(
        coordinatorSession, probe, temporary.path() / "Received", temporary.path() / "CrossedDrops", files);
    // Held by shared pointer and captured by value, so the count stays valid for as long as the
    // admission controller keeps the callback. A test reads it to see whether a call got as far as
    // asking for admission.
    std::shared_ptr<std::atomic<int>> admissions = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<DropAdmissionController> admission =
        DropAdmissionController::make([counter = admissions] {
            ++*counter;
            return std::optional<uint64_t>();
        });
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<DropMaterializationCoordinator> coordinator;

    // Without a drive the coordinator receives a null publisher, while the rig's own publisher
    // still exists and can be asked for its calls.
    explicit CoordinatorRig(bool withDrive = true) {
        coordinator = DropMaterializationCoordinator::make(
            {coordinatorSession, probe, store, admission, withDrive ? publisher : nullptr, observer, files},
            dispatch);
    }
    // The pointer is checked because a test may have reset the coordinator itself to see what its
    // release does.
    ~CoordinatorRig() {
        // Ends the items (and their stall watches) and the grace waits before the queues go.
        if (coordinator)
            coordinator->abandonAll();
        dispatch.runUntilIdle();
    }

    // Returns null when the coordinator refuses the item, so callers check the result before using
    // it. The payload is announced as a plain file, not a directory.
    std::shared_ptr<DropMaterialization> add(uint32_t item, const std::string& name, uint64_t bytes = 5) {
        return coordinator->materialize(keyOf(item), name, bytes, false);
    }
    // The item's bytes arrive in full and pass their checks.
    static void deliver(const std::shared_ptr<DropMaterialization>& item) {
        std::ofstream(item->stagedFile().url, std::ios::binary | std::ios::trunc)
            << std::string(item->watermark()->snapshot().total, 'x');
        // The bytes must be recorded before complete(), which turns an item with bytes missing
        // into a failed one instead of a delivered one.
        item->watermark()->recordAccepted(static_cast<int64_t>(item->watermark()->snapshot().total));
        item->complete();
    }
    // Counts exact matches, so "retire" with the session alone and "retire" with session and file
    // name are told apart: the first takes the whole drag's nodes, the second a single one.
    int count(const std::string& call) {
        const auto calls = publisher->calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
};

TEST(DropMaterializationCoordinator, OneItemPerKeyAndNothingAfterCancel) {
    CoordinatorRig rig;
    auto first = rig.add(1, "a.txt");
    ASSERT_TRUE(first);
    EXPECT_EQ(rig.add(1, "a.txt"), first);
    EXPECT_EQ(rig.coordinator->materialization(keyOf(1)), first);
    // Still one after two calls: the second found the existing item and did not ask for admission
    // again. The publish and arm counts below hold the same rule for the Drive node.
    EXPECT_EQ(rig.admissions->load(), 1);
    EXPECT_EQ(rig.count("publish " + coordinatorHex + "/a.txt"), 1);
    EXPECT_EQ(rig.count("arm " + coordinatorHex + "/a.txt"), 1);
    EXPECT_EQ(first->driveSession(), coordinatorHex);
    EXPECT_EQ(first->advertisedURL(), rig.publisher->answer);
    EXPECT_TRUE(fs::is_regular_file(first->stagedFile().url));
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.observer->changes, 1);

    rig.coordinator->cancel();
    EXPECT_EQ(rig.coordinator->materialization(keyOf(1)), nullptr);
    EXPECT_EQ(rig.add(2, "b.txt"), nullptr);
    // The refusal after a cancel comes before admission is asked, so a closed drag takes no
    // ticket.
    EXPECT_EQ(rig.admissions->load(), 1);
    EXPECT_TRUE(rig.coordinator->progressSnapshot().empty());
}

// The first item keeps its suggested name; later ones get a number, starting at 2, before the
// extension or at the end if there is none. For example three items called a.txt become a.txt, a
// 2.txt and a 3.txt, and a second README becomes README 2.
TEST(DropMaterializationCoordinator, NodeNamesAreUniqueWithinTheDrag) {
    CoordinatorRig rig;
    const struct {
        uint32_t item;
        const char* suggested;
        const char* node;
    } cases[] = {
        {1, "a.txt", "a.txt"},
        {2, "a.txt", "a 2.txt"},
        {3, "a.txt", "a 3.txt"},
        {4, "README", "README"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        auto item = rig.add(c.item, c.suggested);
        ASSERT_TRUE(item);
        // Each reserved file has the suggested name in a folder of its own.
        EXPECT_EQ(item->stagedFile().url.filename(), c.suggested);
        EXPECT_EQ(item->name(), c.node);
        EXPECT_EQ(rig.count("publish " + coordinatorHex + "/" + c.node), 1);
        CoordinatorRig::deliver(item);  // gives the ticket back: four at a time are admitted
    }
    auto readme = rig.add(5, "README");
    ASSERT_TRUE(readme);
    EXPECT_EQ(readme->name(), "README 2");

    // All thousand spellings taken: the base itself, nothing recorded.
    std::set<std::string> names;
    for (int n = 1; n <= 1000; ++n)
        names.insert(IncomingDropName::spelling("a.txt", n));
    EXPECT_EQ(DropMaterializationCoordinator::uniqueDriveName(names, "a.txt"), "a.txt");
    EXPECT_EQ(names.size(), 1000u);
    // With just the last spelling free, the search has to try all of 1 to 1000 to find it, which
    // pins the upper bound as inclusive.
    names.erase("a 1000.txt");
    EXPECT_EQ(DropMaterializationCoordinator::uniqueDriveName(names, "a.txt"), "a 1000.txt");
}

TEST(DropMaterializationCoordinator, RefusedOrUnreservableItemsKeepThePromisePath) {
    testsupport::TraceCapture trace;
    CoordinatorRig rig;
    // A directory is turned down whatever its size; the caller gets null and the trace names the
    // reason.
    EXPECT_EQ(rig.coordinator->materialize(keyOf(1), "Folder", 5, true), nullptr);
    EXPECT_TRUE(trace.has(
        "drag-proxy: drop Folder not materialized (directoryPayload) — keeping the promise-only path"));

    // A name the store refuses: the ticket goes back.
    EXPECT_EQ(rig.add(2, "../x"), nullptr);
    EXPECT_TRUE(trace.has("drag-proxy: drop ../x could not be reserved ("));
    EXPECT_TRUE(trace.has(") — keeping the promise-only path"));
    // Four items fit only if neither refusal above kept a ticket: had the failed reservation held
    // one, the fourth of these would be refused.
    for (uint32_t item = 3; item < 7; ++item)
        EXPECT_TRUE(rig.add(item, "f" + std::to_string(item)));
    EXPECT_EQ(rig.coordinator->progressSnapshot().size(), 4u);

    // Access refused: the same.
    CoordinatorRig denied;
    // The store keeps the allowing probe it was built with; the denial comes from the probe handed
    // to the new coordinator.
    denied.probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
    denied.coordinator = DropMaterializationCoordinator::make(
        {coordinatorSession, denied.probe, denied.store, denied.admission, denied.publisher, denied.observer,
         denied.files},
        denied.dispatch);
    EXPECT_EQ(denied.add(1, "a.txt"), nullptr);
    // A file that could not be reserved must not be announced, so the publisher hears nothing at
    // all.
    EXPECT_TRUE(denied.publisher->calls().empty());
}

TEST(DropMaterializationCoordinator, WithoutADrivePathTheItemIsStagedAlone) {
    testsupport::TraceCapture trace;
    CoordinatorRig rig(false);
    auto item = rig.add(1, "a.txt");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->advertisedURL(), std::nullopt);
    EXPECT_TRUE(
        trace.has("drag-proxy: drop a.txt has no Drive path to advertise — the ghost falls back to the "
                  "promise-only pasteboard"));

    CoordinatorRig refused;
    // The publisher is there but hands out no path. That is no reason to drop the item: it is
    // staged as usual, without an advertised URL.
    refused.publisher->answer.reset();
    auto unpublished = refused.add(1, "a.txt");
    ASSERT_TRUE(unpublished);
    // Armed all the same: the store attaches it if it holds the node.
    EXPECT_EQ(refused.count("arm " + coordinatorHex + "/a.txt"), 1);
}

TEST(DropMaterializationCoordinator, RowsAreSortedAndAStalledItemFails) {
    CoordinatorRig rig;
    auto b = rig.add(1, "b.txt", 10);
    auto a = rig.add(2, "a.txt", 4);
    auto c = rig.add(3, "c.txt", 5);
    a->watermark()->recordAccepted(3);
    CoordinatorRig::deliver(c);
    using Row = CrossedDropProgress;
    // Rows come in name order, not in the order of adding, which was b, a, c. A row holds session
    // and name, the name, bytes received, total and state.
    EXPECT_EQ(rig.coordinator->progressSnapshot(),
              (std::vector<Row>{{coordinatorHex + "/a.txt", "a.txt", 3, 4, State::streaming},
                                {coordinatorHex + "/b.txt", "b.txt", 0, 10, State::streaming},
                                {coordinatorHex + "/c.txt", "c.txt", 5, 5, State::complete}}));

    // No byte for 30 seconds: the item fails, and stays listed.
    ASSERT_TRUE(testsupport::waitFor([&] { return b->watermark()->pendingWaiterCount() == 1; }));
    rig.dispatch.advance(29 * second);
    EXPECT_EQ(b->watermark()->snapshot().state, State::streaming);
    rig.dispatch.advance(1 * second);
    ASSERT_TRUE(testsupport::waitFor([&] { return b->isSettled(); }));
    const auto rows = rig.coordinator->progressSnapshot();
    // Failing an item does not take its row away. The row of a.txt is left unchecked: it is one
    // byte short as well, and this test did not wait for its watch.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], (Row{coordinatorHex + "/b.txt", "b.txt", 0, 10, State::failed}));
    EXPECT_EQ(rows[2].state, State::complete);
}

TEST(DropMaterializationCoordinator, EveryItemMovedOutRetiresTheNodesOnce) {
    testsupport::TraceCapture trace;
    CoordinatorRig rig;
    auto a = rig.add(1, "a.txt");
    auto b = rig.add(2, "b.txt");
    CoordinatorRig::deliver(a);
    CoordinatorRig::deliver(b);
    rig.dispatch.runUntilIdle();
    // Taken after the queue is drained, so that changes from adding and delivering are not counted
    // with those from moving out.
    const int before = rig.observer->changes;

    a->markMovedOut();
    // With b still staged the session's nodes must stay, since retiring them would take b's node
    // along.
    EXPECT_EQ(rig.count("retire " + coordinatorHex), 0);
    b->markMovedOut();
    // Repeating the call for an item that has left must not count as another departure or retire
    // the session twice.
    b->markMovedOut();
    EXPECT_EQ(rig.count("retire " + coordinatorHex), 1);
    EXPECT_TRUE(
        trace.has("drag-proxy: every drop of " + coordinatorHex +
                  " has been moved out of staging — retiring its Drive nodes so none of them outlives its "
                  "file"));
    rig.dispatch.runUntilIdle();
    // Two items moved out before the queue ran, yet the observer hears of one change.
    EXPECT_EQ(rig.observer->changes, before + 1);
}

// A cancel retires the session's nodes unless some item was delivered, since a destination may
// still hold that item's URL. The three blocks cover one delivered item of two, no delivered item,
// and no item.
TEST(DropMaterializationCoordinator, CancelKeepsTheNodesOnlyForADeliveredItem) {
    {
        testsupport::TraceCapture trace;
        CoordinatorRig rig;
        auto a = rig.add(1, "a.txt");
        auto b = rig.add(2, "b.txt");
        CoordinatorRig::deliver(a);
        rig.coordinator->cancel();
        EXPECT_EQ(rig.count("retire " + coordinatorHex), 0);
        EXPECT_TRUE(trace.has("drag-proxy: drag " + coordinatorHex +
                              " was cancelled with 2 drops — failed a.txt, b.txt and kept its Drive nodes: "
                              "something here completed and may still be holding a URL"));
        // The kept nodes do not save the unfinished item: b fails and its staged file is removed.
        EXPECT_EQ(b->watermark()->snapshot().state, State::failed);
        EXPECT_FALSE(fs::exists(b->stagedFile().url));
        rig.dispatch.runUntilIdle();
        EXPECT_EQ(rig.observer->ended, (std::vector<RecordingObserver::Ended>{{false, {"a.txt", "b.txt"}}}));
    }
    {
        testsupport::TraceCapture trace;
        CoordinatorRig rig;
        auto a = rig.add(1, "a.txt");
        rig.coordinator->cancel();
        EXPECT_EQ(rig.count("retire " + coordinatorHex), 1);
        EXPECT_TRUE(trace.has("drag-proxy: drag " + coordinatorHex +
                              " was cancelled with 1 drop — failed a.txt and retired its Drive nodes"));
        rig.dispatch.runUntilIdle();
        EXPECT_EQ(rig.observer->ended, (std::vector<RecordingObserver::Ended>{{false, {"a.txt"}}}));
    }
    {
        // Nothing staged: still an end, with no names.
        CoordinatorRig rig;
        rig.coordinator->cancel();
        rig.dispatch.runUntilIdle();
        EXPECT_EQ(rig.observer->ended, (std::vector<RecordingObserver::Ended>{{false, {}}}));
        // The session is retired even though no item was ever published for it.
        EXPECT_EQ(rig.count("retire " + coordinatorHex), 1);
    }
}

// Unlike cancel, abandonAll gives up delivered items too: their files go, the nodes are retired in
// one call and pending grace waits end at once.
TEST(DropMaterializationCoordinator, AbandonAllCancelsTheGraceWaits) {
    testsupport::TraceCapture trace;
    CoordinatorRig rig;
    auto a = rig.add(1, "a.txt");
    auto b = rig.add(2, "b.txt");
    CoordinatorRig::deliver(a);
    CoordinatorRig::deliver(b);
    rig.coordinator->noteGestureEnded();
    EXPECT_EQ(rig.coordinator->pendingGraceCount(), 2u);

    rig.coordinator->abandonAll();
    EXPECT_EQ(rig.coordinator->pendingGraceCount(), 0u);
    EXPECT_EQ(rig.count("retire " + coordinatorHex), 1);
    EXPECT_TRUE(
        trace.has("drag-proxy: the ghost left this Mac and nothing here accepted it — abandoned 2 drops of " +
                  coordinatorHex +
                  " (a.txt, b.txt), released their staged files and retired every one of their Drive nodes"));
    EXPECT_FALSE(fs::exists(a->stagedFile().url));
    EXPECT_EQ(rig.add(3, "c.txt"), nullptr);
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.observer->ended, (std::vector<RecordingObserver::Ended>{{true, {"a.txt", "b.txt"}}}));

    // Past the 600 seconds of grace, so a wait that had survived would have fired by now. Neither
    // item counts as departed, because being abandoned is not a departure.
    rig.dispatch.advance(700 * second);
    EXPECT_FALSE(trace.has("was never claimed"));
    EXPECT_FALSE(a->isDeparted());
    EXPECT_FALSE(b->isDeparted());
}

TEST(DropMaterializationCoordinator, AnUnclaimedItemIsSettledAfterTheGraceTimeSleepIncluded) {
    testsupport::TraceCapture trace;
    CoordinatorRig rig;
    auto read = rig.add(1, "read.txt");
    auto idle = rig.add(2, "idle.txt");
    CoordinatorRig::deliver(read);
    CoordinatorRig::deliver(idle);
    // Read before the gesture ends, so the coordinator already knows of the read when it picks the
    // items to hold.
    read->dropWasReadInFull();
    rig.coordinator->noteGestureEnded();
    // Read in full, but accepted here: it stays, and is no candidate.
    EXPECT_TRUE(read->locallyAccepted());
    EXPECT_FALSE(read->isDeparted());
    EXPECT_TRUE(
        trace.has("drag-proxy: 1 of 2 drops of " + coordinatorHex +
                  " ended the gesture with nothing having claimed it — holding idle.txt for 600 seconds in "
                  "case a destination that took only the path text comes back for it"));
    EXPECT_EQ(rig.coordinator->pendingGraceCount(), 1u);

    // Half of the wait spent asleep still counts.
    rig.dispatch.manualClock()->advanceSuspended(300 * second);
    rig.dispatch.advance(299 * second);
    EXPECT_FALSE(idle->isDeparted());
    rig.dispatch.advance(1 * second);
    EXPECT_TRUE(idle->isDeparted());
    // Only the idle item's node is retired. The session as a whole stays, because read.txt is
    // still staged.
    EXPECT_EQ(rig.count("retire " + coordinatorHex + "/idle.txt"), 1);
    EXPECT_EQ(rig.count("retire " + coordinatorHex + "/read.txt"), 0);
    EXPECT_FALSE(fs::exists(idle->stagedFile().url));
    EXPECT_TRUE(fs::exists(read->stagedFile().url));
    // The gesture's end leaves the drag open.
    EXPECT_TRUE(rig.add(3, "late.txt"));
}

TEST(DropMaterializationCoordinator, TheGraceTimeIsSixHundredSeconds) {
    CoordinatorRig rig;
    auto idle = rig.add(1, "idle.txt");
    CoordinatorRig::deliver(idle);
    rig.coordinator->noteGestureEnded();
    rig.dispatch.advance(599 * second);
    // One second short of the limit, so together with the next step this pins the grace time at
    // exactly 600 seconds.
    EXPECT_FALSE(idle->isDeparted());
    rig.dispatch.advance(1 * second);
    EXPECT_TRUE(idle->isDeparted());
    // Its departure was the drag's last: the nodes go.
    EXPECT_EQ(rig.count("retire " + coordinatorHex), 1);

    // A cancel leaves a pending wait to settle what is left.
    CoordinatorRig cancelled;
    auto kept = cancelled.add(1, "kept.txt");
    CoordinatorRig::deliver(kept);
    cancelled.coordinator->noteGestureEnded();
    cancelled.coordinator->cancel();
    // cancel leaves the wait in place, where abandonAll would clear it; the delivered file would
    // otherwise have nobody left to take it away.
    EXPECT_EQ(cancelled.coordinator->pendingGraceCount(), 1u);
    cancelled.dispatch.advance(600 * second);
    EXPECT_TRUE(kept->isDeparted());
}

// Its owner lets go of the coordinator while an unclaimed item waits out its grace time: the wait
// goes with it, and no timer of it keeps the item (or the item's stall watch) alive.
TEST(DropMaterializationCoordinator, LettingGoOfItEndsThePendingGraceWaits) {
    testsupport::TraceCapture trace;
    CoordinatorRig rig(false);
    // Held weakly, so that the coordinator and its waits decide how long the item lives; the
    // pointer locked for deliver is gone at the end of that statement.
    std::weak_ptr<DropMaterialization> idle = rig.add(1, "idle.txt");
    CoordinatorRig::deliver(idle.lock());
    rig.coordinator->noteGestureEnded();
    ASSERT_EQ(rig.coordinator->pendingGraceCount(), 1u);
    // Shows that a timer is really set, without which finding none after the reset would prove
    // nothing.
    ASSERT_TRUE(rig.dispatch.nextDeadlineNanos());

    rig.coordinator.reset();
    EXPECT_TRUE(idle.expired());
    EXPECT_FALSE(rig.dispatch.nextDeadlineNanos());
    rig.dispatch.advance(700 * second);
    EXPECT_FALSE(trace.has("was never claimed"));
}

}  // namespace

namespace {

// The application's drive: the adapter over the incoming-drop mount and its store.
TEST(DropMaterializationCoordinator, ReachesTheMountedDriveThroughItsAdapter) {
    testsupport::TraceCapture trace;
    CoordinatorRig rig;
    auto mount = IncomingDropMount::make(IncomingDropDriveStore::make(0, rig.dispatch.clock()));
    mount->noteMounted("/media/ferrovel");
    // Takes over the rig's store, admission and observer but speaks to the mount through the
    // adapter, so the recording publisher sees none of what follows.
    rig.coordinator = DropMaterializationCoordinator::make(
        {coordinatorSession, rig.probe, rig.store, rig.admission, IncomingDropMountPublisher::make(mount),
         rig.observer, rig.files},
        rig.dispatch);
    auto a = rig.add(1, "a.txt");
    // The same suggested name again: the number chosen by the coordinator has to show up in the
    // mounted path.
    auto b = rig.add(2, "a.txt");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->advertisedURL(), fs::path("/media/ferrovel/Incoming/a.txt"));
    EXPECT_EQ(b->advertisedURL(), fs::path("/media/ferrovel/Incoming/a 2.txt"));

    // The store reaches the items it was armed with.
    mount->noteDragEnded(coordinatorHex);
    EXPECT_TRUE(a->readThrough().dragEnded);
    const auto& store = mount->store();
    // Deleting by the visible name reaches b alone. It was still streaming, so the deletion fails
    // it.
    store->remove("a 2.txt", store->root());
    EXPECT_TRUE(trace.has("drop a 2.txt was deleted through the Drive"));
    EXPECT_EQ(b->watermark()->snapshot().state, State::failed);

    // The cancel retires what is left.
    rig.coordinator->cancel();
    // Neither item was ever delivered, so the cancel does not keep the nodes.
    EXPECT_EQ(store->visibleName(coordinatorHex, "a.txt"), std::nullopt);
}

}  // namespace
