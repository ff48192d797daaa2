/*
 * Tests a single dropped item without a coordinator: how it settles, departs, is abandoned, offers
 * its file for a move and fails on a stall, and how the mount publisher connects it to the Drive
 * store. MaterializationRig puts the item together by hand from a reserved file, a watermark, an
 * admission ticket and a recording publisher, and records the item's callbacks. Bytes reach the
 * file and the watermark first; complete or fail then settles the item, which returns its ticket.
 * Departure is a separate, later step that runs the onDeparted callback once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelApp/CrossedDrop/IncomingDropMountPublisher.h"
#include "FerrovelApp/tests/RecordingIncomingDrop.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Clock.h"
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
const DragSessionID materializationSession{0x1, 0xab};
// The session's two numbers as sixteen hexadecimal digits each. It names the session to the
// publisher and is the name of its folder below home, so it must match materializationSession.
const std::string materializationHex = "000000000000000100000000000000ab";
const DragRepresentationKey materializationKey{materializationSession, 3, DragRepresentationID{7}};

// The item's callbacks capture the rig by address, so an item must not outlive the rig that made
// it; the tests declare the rig first and the item after it.
struct MaterializationRig {
    testsupport::TemporaryFolder temporary{"ferrovel-materialization"};
    fs::path home = temporary.path() / "CrossedDrops";
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<platform::DispatchQueue> timers = dispatch.makeQueue("app.ferrovel.drop-watermark");
    std::shared_ptr<platform::FileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    // Reserves files below home, in the folder where markerExists looks for the delivered marker.
    std::shared_ptr<DragStagedFileStore> store =
        DragStagedFileStore::make(materializationSession, probe, temporary.path() / "Received", home, files);
    std::shared_ptr<DropAdmissionController> admission =
        DropAdmissionController::make([] { return std::optional<uint64_t>(); });
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    std::atomic<int> departures{0};
    // Guarded by stoppedMutex, because a stalled item stops its transfer from outside the test's
    // own call; read it through stops().
    std::vector<uint64_t> stopped;  // transfer ids, in order
    std::mutex stoppedMutex;

    // withDrive false leaves the item without any publisher. advertised false still publishes the
    // node but then clears the path, as when the Drive has no URL to give.
    struct Options {
        bool withDrive = true;
        bool advertised = true;
        uint64_t total = 5;
    };

    std::shared_ptr<DropMaterialization> make(Options options) {
        const auto url = store->stagedFileURL(materializationKey, "a.txt");
        EXPECT_TRUE(url);
        DropMaterialization::Parts parts;
        parts.key = materializationKey;
        // The file is reserved first because its final URL, which may differ from the suggested
        // one, is what the publisher is given below.
        parts.stagedFile =
            DropNameReservation::reserve(url->filename().string(), url->parent_path(), *probe, *files);
        parts.watermark = DropWatermark::make(options.total, timers);
        if (options.withDrive) {
            parts.drive = publisher;
            parts.advertisedURL =
                publisher->publishDrop(materializationHex, "a.txt", parts.stagedFile.url, parts.watermark);
            if (!options.advertised)
                parts.advertisedURL.reset();
        }
        // The ticket taken here belongs to the item from now on; the item gives it back when it
        // settles, not when it is destroyed or departs.
        parts.ticket = admission->admit(options.total, false);
        parts.driveSession = materializationHex;
        parts.name = "a.txt";
        parts.admission = admission;
        parts.hostAccess = probe;
        parts.staged = store;
        parts.files = files;
        parts.onDeparted = [this](const DragRepresentationKey& departed) {
            EXPECT_EQ(departed, materializationKey);
            ++departures;
        };
        auto item = DropMaterialization::make(std::move(parts));
        // Registers transfer 42 with the function that stops it, so the id shows up in stopped
        // when the item gives the transfer up.
        item->setInbound({42, [this](uint64_t id) {
                              std::lock_guard lock(stoppedMutex);
                              stopped.push_back(id);
                          }});
        return item;
    }
    // An overload rather than a default argument: the member initializers of the nested Options
    // cannot be used in a default argument before the enclosing class is complete.
    std::shared_ptr<DropMaterialization> make() { return make(Options{}); }

    // The bytes arrive: written into the reserved path (reopened, truncated) and reported durable.
    void deliver(const std::shared_ptr<DropMaterialization>& item) {
        // Writes 5 bytes, which is the default total; an item made with another total would not be
        // fully delivered by this. The caller still has to call complete().
        std::ofstream(item->stagedFile().url, std::ios::binary | std::ios::trunc) << std::string(5, 'x');
        item->watermark()->recordAccepted(5);
    }
    std::vector<uint64_t> stops() {
        std::lock_guard lock(stoppedMutex);
        return stopped;
    }
    // Tickets the admission would still give (four when the item's went back).
    size_t freeTickets() {
        // Takes tickets until one is refused, counts them and gives them all back, so the
        // measurement changes nothing. With four at most, an unsettled item leaves 3.
        std::vector<DropAdmissionController::Ticket> taken;
        try {
            for (size_t n = 0; n < DropAdmissionController::maximumConcurrentTickets; ++n)
                taken.push_back(admission->admit(1, false));
        } catch (const DropAdmissionRefusal&) {
        }
        for (const auto& ticket : taken)
            admission->release(ticket);
        return taken.size();
    }
    // The marker lies in the session's folder, not beside one file, and is there while a delivered
    // item is still staged.
    bool markerExists() const {
        return fs::exists(home / materializationHex / DragStagedFileStore::deliveredMarkerName);
    }
    // Keeps the retire calls in order and leaves out publish and arm, so a test can compare the
    // complete list.
    std::vector<std::string> retirements() {
        std::vector<std::string> out;
        for (const auto& call : publisher->calls())
            if (call.starts_with("retire"))
                out.push_back(call);
        return out;
    }
};

const std::string readThroughTrace =
    "drag-proxy: drop a.txt was read in full through the Drive and the drag is over — retiring its node and "
    "releasing our staged copy, so the destination's is the only one left";
const std::string neverAcceptedTrace =
    "drag-proxy: drop a.txt was never accepted by anything on this Mac — taking its delivered file back";

// The item's own lines (the staging store traces beside them).
std::vector<std::string> itemLines(const testsupport::TraceCapture& trace) {
    std::vector<std::string> out;
    for (const auto& line : trace.lines())
        if (line.starts_with("drag-proxy: drop a.txt "))
            out.push_back(line);
    return out;
}

}  // namespace

TEST(DropMaterialization, SettlesOnceWhicheverComesFirst) {
    {
        SCOPED_TRACE("complete, then complete and fail");
        MaterializationRig rig;
        auto item = rig.make();
        EXPECT_EQ(rig.freeTickets(), 3u);
        rig.deliver(item);
        item->complete();
        EXPECT_TRUE(item->isSettled());
        EXPECT_EQ(item->watermark()->snapshot().state, State::complete);
        EXPECT_TRUE(rig.markerExists());
        EXPECT_EQ(rig.freeTickets(), 4u);
        // A second complete() is an error the caller hears about, while a late fail() is ignored:
        // it neither changes the state nor removes the delivered file.
        EXPECT_THROW(item->complete(), DropMaterializationError);
        item->fail();
        EXPECT_EQ(item->watermark()->snapshot().state, State::complete);
        EXPECT_TRUE(fs::exists(item->stagedFile().url));
        // Nothing to stop: the transfer ended by delivering its bytes. Settling is not departing
        // either, so the file stays and no departure is reported.
        EXPECT_TRUE(rig.stops().empty());
        EXPECT_FALSE(item->isDeparted());
        EXPECT_EQ(rig.departures.load(), 0);
    }
    {
        SCOPED_TRACE("complete with bytes missing");
        MaterializationRig rig;
        auto item = rig.make();
        item->watermark()->recordAccepted(2);
        // 2 of 5 bytes were recorded, so complete() does not throw here but settles the item as
        // failed, and the ticket still comes back.
        item->complete();
        EXPECT_EQ(item->watermark()->snapshot().state, State::failed);
        EXPECT_EQ(rig.freeTickets(), 4u);
    }
    {
        SCOPED_TRACE("fail, then complete");
        MaterializationRig rig;
        auto item = rig.make();
        item->fail();
        EXPECT_EQ(item->watermark()->snapshot().state, State::failed);
        EXPECT_FALSE(fs::exists(item->stagedFile().url));
        EXPECT_EQ(rig.freeTickets(), 4u);
        // Failing stops the registered transfer, so the sender does not go on filling a file that
        // has been removed.
        EXPECT_EQ(rig.stops(), (std::vector<uint64_t>{42}));
        try {
            item->complete();
            ADD_FAILURE() << "complete after fail must throw";
        } catch (const DropMaterializationError& error) {
            EXPECT_EQ(error, DropMaterializationError(DropMaterializationError::Kind::settled));
        }
        // A repeated fail() must not stop the transfer a second time.
        item->fail();
        EXPECT_EQ(rig.stops(), (std::vector<uint64_t>{42}));
        EXPECT_FALSE(rig.markerExists());
        // A transfer registered once the item failed is stopped at once.
        item->setInbound({43, [&](uint64_t id) {
                              std::lock_guard lock(rig.stoppedMutex);
                              rig.stopped.push_back(id);
                          }});
        EXPECT_EQ(rig.stops(), (std::vector<uint64_t>{42, 43}));
    }
}

// An item departs once it is complete, has been read in full and the drag is over, in whatever
// order these come, unless a drop here accepted it. The cases run the orders and leave out one
// condition at a time.
TEST(DropMaterialization, DepartsWhenReadInFullAfterTheDragUnlessTakenHere) {
    enum Step { complete, readInFull, dragEnded, movedOut };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool locallyAccepted;
        bool departs;
    };
    const Case cases[] = {
        {"read and ended before the bytes: departs at complete",
         {readInFull, dragEnded, complete},
         false,
         true},
        {"complete, read, then the drag ends", {complete, readInFull, dragEnded}, false, true},
        {"complete, the drag ends, then read", {complete, dragEnded, readInFull}, false, true},
        {"read before complete, drag still on", {readInFull, complete}, false, false},
        {"read and ended, bytes never complete", {readInFull, dragEnded}, false, false},
        {"taken by a drop here", {readInFull, dragEnded, complete}, true, false},
        {"a departure after moving out does nothing",
         {complete, movedOut, readInFull, dragEnded},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MaterializationRig rig;
        testsupport::TraceCapture trace;
        auto item = rig.make();
        // Set before the steps, because the last missing step triggers the departure at once and a
        // later claim would come too late.
        item->setLocallyAccepted(c.locallyAccepted);
        for (const Step step : c.steps) {
            switch (step) {
                case complete:
                    rig.deliver(item);
                    item->complete();
                    break;
                case readInFull:
                    item->dropWasReadInFull();
                    break;
                case dragEnded:
                    item->dragDidEnd();
                    break;
                case movedOut:
                    // The rename is done here, as by whoever moves the file; markMovedOut only
                    // tells the item about it.
                    fs::rename(item->stagedFile().url, rig.temporary.path() / "destination.txt");
                    item->markMovedOut();
                    break;
            }
        }
        const bool movedAway = std::find(c.steps.begin(), c.steps.end(), movedOut) != c.steps.end();
        // Reads as (departs or movedAway) ? 1 : 0. Moving out is reported as a departure as well,
        // and reading or ending the drag afterwards must not report another.
        EXPECT_EQ(rig.departures.load(), c.departs || movedAway ? 1 : 0);
        EXPECT_EQ(item->isDeparted(), c.departs || movedAway);
        if (c.departs) {
            EXPECT_EQ(rig.retirements(),
                      (std::vector<std::string>{"retire " + materializationHex + "/a.txt"}));
            EXPECT_FALSE(fs::exists(item->stagedFile().url));
            // Two lines in this order: the reason for the departure, then the removal of the
            // delivered file. The marker goes with that file.
            EXPECT_EQ(itemLines(trace), (std::vector<std::string>{readThroughTrace, neverAcceptedTrace}));
            EXPECT_FALSE(rig.markerExists());
        } else {
            // A moved-out item retires no node of its own, so its list stays empty just as for an
            // item that stays.
            EXPECT_TRUE(rig.retirements().empty());
            EXPECT_EQ(fs::exists(item->stagedFile().url), !movedAway);
        }
        if (movedAway) {
            EXPECT_TRUE(fs::exists(rig.temporary.path() / "destination.txt"));
            EXPECT_EQ(itemLines(trace),
                      (std::vector<std::string>{
                          "drag-proxy: drop a.txt was MOVED out of staging into the place the "
                          "destination asked for — one file, one inode, nothing left behind"}));
        }
    }
}

TEST(DropMaterialization, DeletionThroughTheDriveAbandonsTheItem) {
    {
        SCOPED_TRACE("delivered");
        MaterializationRig rig;
        testsupport::TraceCapture trace;
        auto item = rig.make();
        rig.deliver(item);
        item->complete();
        item->dropWasRemoved();
        EXPECT_EQ(itemLines(trace),
                  (std::vector<std::string>{
                      "drag-proxy: drop a.txt was deleted through the Drive — abandoning it and "
                      "releasing its staged file",
                      neverAcceptedTrace}));
        EXPECT_FALSE(fs::exists(item->stagedFile().url));
        EXPECT_FALSE(rig.markerExists());
        // The item had already settled, so losing its file does not turn complete into failed.
        EXPECT_EQ(item->watermark()->snapshot().state, State::complete);
        // Abandoning is not a departure: the callback stays silent, and whoever counts departures
        // must not take this item for one that reached a destination.
        EXPECT_FALSE(item->isDeparted());
        EXPECT_EQ(rig.departures.load(), 0);
        // Abandoning again finds nothing to remove.
        item->abandon();
        // Two lines from the deletion and one from this call; the line about taking the file back
        // is not repeated.
        EXPECT_EQ(itemLines(trace).size(), 3u);
    }
    {
        SCOPED_TRACE("still streaming");
        MaterializationRig rig;
        testsupport::TraceCapture trace;
        auto item = rig.make();
        item->dropWasRemoved();
        // Just the deletion's line: nothing had been delivered, so there is no delivered file to
        // take back. The unfinished transfer is stopped and the ticket freed instead.
        EXPECT_EQ(itemLines(trace).size(), 1u);
        EXPECT_EQ(item->watermark()->snapshot().state, State::failed);
        EXPECT_FALSE(fs::exists(item->stagedFile().url));
        EXPECT_EQ(rig.stops(), (std::vector<uint64_t>{42}));
        EXPECT_EQ(rig.freeTickets(), 4u);
    }
}

// settleUnclaimed takes back an item only if the drag is over and nobody read or moved it. A
// partial read is enough to leave the file alone, since a reader may still be working on it in
// place.
TEST(DropMaterialization, SettlesOnlyWhatNobodyClaimed) {
    enum Before { nothing, dragEnded, partialRead, readInFull, movedOut };
    struct Case {
        const char* what;
        std::vector<Before> before;
        bool departs;
        const char* traced;
    };
    const Case cases[] = {
        {"the drag is still on", {}, false, nullptr},
        {"untouched after the drag",
         {dragEnded},
         true,
         "drop a.txt was never claimed — the drop was accepted but no promise was served and no reader "
         "opened its "
         "Drive node — retiring the node and releasing our staged copy"},
        {"read in part through the Drive",
         {dragEnded, partialRead},
         false,
         "drop a.txt was read in part through the Drive — an application may be reading it in place, so it "
         "is left "
         "for the staging sweep"},
        {"read in full", {readInFull, dragEnded}, false, nullptr},
        {"already moved out", {dragEnded, movedOut}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MaterializationRig rig;
        auto item = rig.make();
        rig.deliver(item);
        item->complete();
        // Marks the item as accepted here in all cases; otherwise the one read in full would
        // depart by itself at the end of the drag, before settleUnclaimed is asked.
        item->setLocallyAccepted(true);
        for (const Before step : c.before) {
            if (step == dragEnded)
                item->dragDidEnd();
            if (step == partialRead)
                rig.publisher->served = true;
            if (step == readInFull)
                item->dropWasReadInFull();
            if (step == movedOut)
                item->markMovedOut();
        }
        // A moved-out item has already reported its departure by now, so what counts is the
        // difference made by settleUnclaimed. The trace starts here for the same reason.
        const int departuresBefore = rig.departures.load();
        testsupport::TraceCapture trace;
        EXPECT_EQ(item->settleUnclaimed(), c.departs);
        EXPECT_EQ(rig.departures.load(), departuresBefore + (c.departs ? 1 : 0));
        // Without an expected text the check turns round: the line about an unclaimed item must be
        // absent.
        EXPECT_EQ(trace.has(c.traced ? c.traced : "drop a.txt was never claimed"), c.traced != nullptr);
        if (c.departs) {
            EXPECT_EQ(rig.retirements(),
                      (std::vector<std::string>{"retire " + materializationHex + "/a.txt"}));
            EXPECT_FALSE(fs::exists(item->stagedFile().url));
            // Asking again returns false and reports nothing, so a late or repeated grace wait
            // does no harm.
            EXPECT_FALSE(item->settleUnclaimed());
            EXPECT_EQ(rig.departures.load(), departuresBefore + 1);
        } else {
            EXPECT_TRUE(rig.retirements().empty());
            // In the moved-out case the item was only told of a move and no file was renamed, so
            // the file is not looked at.
            if (std::find(c.before.begin(), c.before.end(), movedOut) == c.before.end()) {
                EXPECT_TRUE(fs::exists(item->stagedFile().url));
            }
        }
    }
}

TEST(DropMaterialization, OffersTheMoveOnlyWithANodeAndItsOwnFile) {
    MaterializationRig rig;
    auto published = rig.make();
    EXPECT_TRUE(published->canMoveStagedFile());
    // Replaced by another file of the same name: not ours to move.
    fs::rename(published->stagedFile().url, rig.temporary.path() / "gone.txt");
    std::ofstream(published->stagedFile().url) << "other";
    EXPECT_FALSE(published->canMoveStagedFile());

    MaterializationRig unpublished;
    // The file is there and is its own, but without an advertised path the move is not offered.
    auto withoutNode = unpublished.make({.withDrive = true, .advertised = false});
    EXPECT_TRUE(fs::exists(withoutNode->stagedFile().url));
    EXPECT_FALSE(withoutNode->canMoveStagedFile());

    MaterializationRig driveless;
    auto withoutDrive = driveless.make({.withDrive = false});
    EXPECT_FALSE(withoutDrive->canMoveStagedFile());
    withoutDrive->dragDidEnd();
    // Settling works without a publisher too: it skips the node, takes the staged copy back and
    // still reports true.
    EXPECT_TRUE(withoutDrive->settleUnclaimed());
    EXPECT_TRUE(driveless.publisher->calls().empty());
}

TEST(DropMaterialization, AStalledTransferFailsTheItemInVirtualTime) {
    MaterializationRig rig;
    testsupport::TraceCapture trace;
    auto item = rig.make();
    std::atomic<int> waits{0};
    // The hook runs when a wait is registered on the watermark. Counting these tells the test when
    // the watch is ready, so the clock is not moved too early.
    item->watermark()->setRegistrationHookForTesting([&] { ++waits; });
    item->armStallWatchdog(30 * second);
    ASSERT_TRUE(testsupport::waitFor([&] { return waits.load() == 1; }));
    // Progress at 20 s restarts the bound.
    rig.dispatch.advance(20 * second);
    // One byte at 20 seconds moves the limit from 30 to 50. The 29 seconds that follow reach 49,
    // where a bound that had not restarted would long have failed the item; the last second
    // reaches 50.
    item->watermark()->recordAccepted(1);
    ASSERT_TRUE(testsupport::waitFor([&] { return waits.load() == 2; }));
    rig.dispatch.advance(29 * second);
    EXPECT_EQ(item->watermark()->snapshot().state, State::streaming);
    EXPECT_TRUE(rig.stops().empty());
    rig.dispatch.advance(1 * second);
    // The failure is handled outside advance(), so the test waits for the stop to be recorded
    // instead of expecting it at once.
    ASSERT_TRUE(testsupport::waitFor([&] { return !rig.stops().empty(); }));
    EXPECT_EQ(rig.stops(), (std::vector<uint64_t>{42}));
    EXPECT_EQ(item->watermark()->snapshot().state, State::failed);
    EXPECT_FALSE(fs::exists(item->stagedFile().url));
    EXPECT_TRUE(item->isSettled());
    EXPECT_EQ(rig.freeTickets(), 4u);
    EXPECT_TRUE(
        trace.has("drag-proxy: drop a.txt received no byte for 30 seconds — failing it rather than leaving "
                  "the Drive node telling readers to retry forever"));
    item->watermark()->disarmStallBound();

    // An item that is gone when its bound runs out is left alone.
    MaterializationRig gone;
    auto dropped = gone.make();
    // Keeps the watermark but not the item, so its state can still be read once the item is
    // destroyed.
    const auto watermark = dropped->watermark();
    std::atomic<int> droppedWaits{0};
    watermark->setRegistrationHookForTesting([&] { ++droppedWaits; });
    dropped->armStallWatchdog(30 * second);
    ASSERT_TRUE(testsupport::waitFor([&] { return droppedWaits.load() == 1; }));
    // Destroys the item while its watch is waiting. The watch must not own the item, or this would
    // not end it and the bound would stop transfer 42.
    dropped.reset();
    gone.dispatch.advance(30 * second);
    watermark->disarmStallBound();
    // Still streaming, because failing the watermark is the item's work and the bound running out
    // does not do it alone.
    EXPECT_EQ(watermark->snapshot().state, State::streaming);
    EXPECT_TRUE(gone.stops().empty());
}

// Input is in nanoseconds. Exactly one second takes the singular, a fraction such as half a second
// the plural with a decimal point, and 600 seconds are not turned into minutes.
TEST(DropMaterialization, DurationsReadAsThePlatformWritesThem) {
    EXPECT_EQ(crossedDropDurationText(30 * second), "30 seconds");
    EXPECT_EQ(crossedDropDurationText(600 * second), "600 seconds");
    EXPECT_EQ(crossedDropDurationText(1 * second), "1 second");
    EXPECT_EQ(crossedDropDurationText(second / 2), "0.5 seconds");
}

TEST(IncomingDropMountPublisher, ReachesTheMountAndItsStoreAndTheStoreReachesTheItem) {
    MaterializationRig rig;
    testsupport::TraceCapture trace;
    auto clock = std::make_shared<platform::ManualClock>();
    auto mount = IncomingDropMount::make(IncomingDropDriveStore::make(0, clock));
    auto publisher = IncomingDropMountPublisher::make(mount);
    // Made without a drive, so the item has no link to a publisher except the calls this test
    // makes by hand.
    auto item = rig.make({.withDrive = false});

    // Stored, but without a mount there is no path to hand out.
    EXPECT_EQ(publisher->publishDrop(materializationHex, "a.txt", item->stagedFile().url, item->watermark()),
              std::nullopt);
    mount->noteMounted("/media/ferrovel");
    // Publishing the same session and name again yields a.txt itself, not a numbered name: the
    // node stored before the mount is the same drop.
    EXPECT_EQ(publisher->publishDrop(materializationHex, "a.txt", item->stagedFile().url, item->watermark()),
              fs::path("/media/ferrovel/Incoming/a.txt"));
    EXPECT_FALSE(publisher->dropWasServed(materializationHex, "a.txt"));

    // Deleted through the volume: the store hands it back to the armed item, which abandons it.
    publisher->armRemoval(item, materializationHex, "a.txt");
    const auto& store = mount->store();
    store->remove("a.txt", store->root());
    EXPECT_TRUE(trace.has("drop a.txt was deleted through the Drive"));
    EXPECT_FALSE(fs::exists(item->stagedFile().url));
    EXPECT_EQ(item->watermark()->snapshot().state, State::failed);

    // Retiring one node and a whole session.
    publisher->publishDrop(materializationHex, "b.txt", item->stagedFile().url, item->watermark());
    publisher->publishDrop(materializationHex, "c.txt", item->stagedFile().url, item->watermark());
    publisher->retire(materializationHex, "b.txt");
    EXPECT_EQ(store->visibleName(materializationHex, "b.txt"), std::nullopt);
    EXPECT_EQ(store->visibleName(materializationHex, "c.txt"), "c.txt");
    // The form with the session alone, called through the base interface, takes whatever the
    // session still has; c.txt is what is left after b.txt was retired singly.
    static_cast<IncomingDropRetiring&>(*publisher).retire(materializationHex);
    EXPECT_EQ(store->visibleName(materializationHex, "c.txt"), std::nullopt);

    // The end of the drag reaches the owners of the session's drops.
    struct Owner final : IncomingDropRemoving {
        int ended = 0;
        void noteRemovedThroughDrive() override {}
        void noteServedInFull() override {}
        void noteDragFinished() override { ++ended; }
    };
    auto owner = std::make_shared<Owner>();
    publisher->publishDrop(materializationHex, "e.txt", item->stagedFile().url, item->watermark());
    publisher->armRemoval(owner, materializationHex, "e.txt");
    // A foreign session must not reach this owner, so the count stays 0 until its own session
    // ends.
    publisher->noteDragEnded("another-session");
    EXPECT_EQ(owner->ended, 0);
    publisher->noteDragEnded(materializationHex);
    EXPECT_EQ(owner->ended, 1);

    // Once the model let the mount go, nothing is reached and nothing is kept alive.
    const std::weak_ptr<IncomingDropMount> weakMount = mount;
    mount.reset();
    // Expired although the publisher is still alive, which shows that the adapter does not own the
    // mount. Its calls then answer as if there were no Drive: no path, and not served.
    EXPECT_TRUE(weakMount.expired());
    EXPECT_EQ(publisher->publishDrop(materializationHex, "d.txt", item->stagedFile().url, item->watermark()),
              std::nullopt);
    EXPECT_FALSE(publisher->dropWasServed(materializationHex, "d.txt"));
}
