/*
 * Drives a NotchDropCoordinator through whole gestures and checks its phase, the peers it offers,
 * its sends, its timers and its clean-up. Most tests build a Rig, which joins the coordinator to
 * fakes for the drag monitor, panel, pasteboard reader and materializer, and to a real
 * CrossedDropProgressCenter over a fake source. An outgoing test sets the reader's contents,
 * reports a drag, drops on a target, completes the preparation by hand and then feeds in transfer
 * ends or receipts. An incoming test changes the source's rows and refreshes the center. Both the
 * coordinator and the center schedule on the Rig's single virtual clock, so nothing times out
 * until a test advances it. The last test checks the same wiring as the app model builds it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;

namespace {

// ---- Fixture ---------------------------------------------------------------------------------------

// Virtual time: scheduled actions run when the clock passes their due time, in due order.
struct VirtualTime {
    double now = 0;
    std::multimap<double, std::function<void()>> due;
    // The due time counts from the current virtual time. Actions with equal due times run in the
    // order they were scheduled, because a multimap inserts an equal key after the existing ones.
    void schedule(double seconds, std::function<void()> action) { due.emplace(now + seconds, std::move(action)); }
    // The bound is inclusive: an action scheduled at 0 for 8 seconds runs in advanceTo(8.0). Tests
    // rely on this when they advance by exactly the length of a timeout.
    void advanceTo(double until) {
        while (!due.empty() && due.begin()->first <= until) {
            auto first = due.begin();
            // The clock stands at the action's own due time while it runs, not at the target. An
            // action due at 1 that schedules another 1.6 seconds later gets 2.6, even when the
            // caller is advancing to 10, and that second action still runs in the same call.
            now = first->first;
            // The action is moved out and its entry erased before the call, since the action may
            // itself schedule and so change the map. The loop takes begin() afresh each time for
            // the same reason.
            auto action = std::move(first->second);
            due.erase(first);
            action();
        }
        now = until;
    }
    void advance(double seconds) { advanceTo(now + seconds); }
};

// Keeps a copy of each rendered state and counts the hides, so a test can check what was shown
// last and that nothing was rendered or hidden in between. It also keeps the coordinator's cancel
// callback, which a test calls to stand for the user pressing cancel.
struct RecordingPanel final : NotchDropPanelControlling {
    struct Render {
        NotchDropViewState state;
        NotchApproach approach;
    };
    std::vector<Render> renders;
    int hides = 0;
    NotchTargetHitMap map;
    std::function<void()> onCancel;
    void setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate>) override {}
    void setOnCancel(std::function<void()> cancel) override { onCancel = std::move(cancel); }
    const NotchTargetHitMap& hitMap() const override { return map; }
    void render(const NotchDropViewState& state, const std::optional<NotchPanelScreen>&,
                NotchApproach approach) override {
        renders.push_back({state, approach});
    }
    void hide() override { ++hides; }
    // A fixed panel at the top centre of a 1000 × 1000 screen, its window 50 points larger each way.
    NotchLayout layout(const NotchDropViewState&, const NotchScreenSnapshot&) override {
        NotchLayout layout;
        // Frames have their origin at the bottom left, while drag locations start at the top left.
        // On a screen 1000 high this panel covers y 0 to 100 from the top, and the envelope below
        // covers x 350 to 650 and y 0 to 150.
        layout.panelFrame = Rect{400, 900, 200, 100};
        layout.envelopeFrame = Rect{350, 850, 300, 150};
        return layout;
    }
};

// The inventory alone is scripted, as it is enough to choose a route. The other accessors return
// nothing because ScriptedMaterializer never reads the pasteboard; the payload comes from the
// test.
struct FakeReader final : DropPasteboardReading {
    DropInventory contents;
    DropInventory inventory() override { return contents; }
    std::vector<std::string> fileURLs() override { return {}; }
    std::vector<std::shared_ptr<FilePromiseReceiving>> filePromiseReceivers() override { return {}; }
    std::optional<Bytes> imageData(const std::string&) override { return std::nullopt; }
};

// Completes each preparation when the test says so, with the drop or an error.
struct ScriptedMaterializer final : DropMaterializing {
    // Completions wait in the order of their prepare calls, and complete() and fail() each take
    // the oldest. At least one must be waiting, because front() on an empty vector is undefined.
    std::vector<Completion> pending;
    std::filesystem::path root = "/nonexistent";
    void prepare(const DropRoute&, std::shared_ptr<DropPasteboardReading>, Completion completion) override {
        pending.push_back(std::move(completion));
    }
    const std::filesystem::path& stagingRoot() const override { return root; }
    void complete(PreparedDrop drop) {
        // Taken off the list before it is called, so a completion that leads to another prepare
        // appends to a list that no longer holds it.
        auto completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(DropPreparationResult{std::move(drop), nullptr});
    }
    void fail() {
        auto completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(DropPreparationResult{std::nullopt,
                                         std::make_exception_ptr(DropMaterializer::Error(
                                             DropMaterializer::Error::Case::missingData))});
    }
};

// The rows are what the center reads at its next refresh. Changing them has no effect on the
// coordinator until the test calls refresh(), and the count tells whether a cancel reached this
// source.
struct CountingSource final : CrossedDropProgressReporting {
    std::vector<CrossedDropProgress> rows;
    int cancels = 0;
    std::vector<CrossedDropProgress> progressSnapshot() override { return rows; }
    void cancel() override { ++cancels; }
};

// The numbers are the same for each row, including finished ones, so two rows with the same id
// differ by their state alone.
CrossedDropProgress coordinatorRow(const std::string& id, DropTransferState state) {
    return CrossedDropProgress{id, id + ".bin", 10, 100, state};
}

// The flags come in a different order from the struct's: connected is last here, so that it can
// default to true, but first in NotchPeerAvailability. All three are bools, so a mix-up would
// compile.
NotchPeerAvailability availablePeer(const std::string& id, bool control, bool bulk, bool connected = true) {
    return NotchPeerAvailability{NotchPeer{id, "Mac " + id, "laptopcomputer"}, connected, control, bulk};
}

// Owns the fakes, the clock and the records of what the coordinator asked for. The callbacks
// capture this, so a Rig has to stay where it was built: those of a copy would still write to the
// original.
struct Rig {
    VirtualTime time;
    std::shared_ptr<FakeDragActivityMonitor> monitor = std::make_shared<FakeDragActivityMonitor>();
    std::shared_ptr<RecordingPanel> panel = std::make_shared<RecordingPanel>();
    std::shared_ptr<ScriptedMaterializer> materializer = std::make_shared<ScriptedMaterializer>();
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<CrossedDropProgressCenter> center;
    std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
    std::vector<NotchPeerAvailability> peers = {availablePeer("B", true, true)};
    // Gets one entry for each time the coordinator asks for peers, so its size counts the queries
    // and its values show whether the content needed the bulk channel.
    std::vector<bool> askedRequiresBulk;
    std::vector<std::pair<std::string, Bytes>> controlSends;
    std::vector<std::pair<std::string, std::vector<std::string>>> bulkSends;
    std::vector<PeerOperationKey> cancelledBulk;
    std::vector<std::pair<PeerOperationKey, std::string>> transfers;
    // A peer listed here is still offered as a target, but both send callbacks return nullopt for
    // it. This is how a test makes a Mac fail between the choice and the send.
    std::set<std::string> unreachable;
    // Numbers the accepted sends of both kinds from 1. A refused send uses up no number, so in a
    // new Rig the first accepted send to B is {"B", 1} and one to C after it is {"C", 2}.
    uint64_t nextOperation = 1;
    int clipboardPullCancels = 0;
    // Declared last, so this reference is released first, while the clock and the records that the
    // callbacks write to still exist.
    std::shared_ptr<NotchDropCoordinator> coordinator;

    Rig() {
        // The center schedules on the same clock as the coordinator, so one advance moves the
        // timers of both in due order.
        center = CrossedDropProgressCenter::make(
            [this](double seconds, std::function<void()> work) { time.schedule(seconds, std::move(work)); },
            [] { return true; }, nullptr);
        center->bind(source);
        NotchDropCoordinator::Dependencies d;
        d.peerAvailability = [this](bool requiresBulk) {
            askedRequiresBulk.push_back(requiresBulk);
            return peers;
        };
        d.sendBulk = [this](const std::vector<std::string>& urls,
                            const std::string& id) -> std::optional<BulkSendHandle> {
            if (unreachable.count(id))
                return std::nullopt;
            bulkSends.emplace_back(id, urls);
            // The fixed total of 1000 is what a new bulk child shows, as in sending(0, 1000),
            // whatever paths were sent.
            return BulkSendHandle{PeerOperationKey{id, nextOperation++}, int64_t(urls.size()), 1000};
        };
        d.sendControl = [this](WireNotchDropKind, const Bytes& data,
                               const std::string& id) -> std::optional<PeerOperationKey> {
            if (unreachable.count(id))
                return std::nullopt;
            controlSends.emplace_back(id, data);
            return PeerOperationKey{id, nextOperation++};
        };
        d.cancelBulk = [this](const PeerOperationKey& key) { cancelledBulk.push_back(key); };
        d.beginTransfer = [this](const BulkSendHandle& handle, const std::string& name) {
            transfers.emplace_back(handle.key, name);
        };
        d.schedule = [this](double seconds, std::function<void()> action) {
            time.schedule(seconds, std::move(action));
        };
        d.screenAtPoint = [](Point) {
            return std::optional<NotchPanelScreen>(NotchPanelScreen{"screen-0", {}});
        };
        d.makePasteboardReader = [this](const QMimeData*) { return reader; };
        d.crossedDropScreen = [] { return std::optional<NotchPanelScreen>(NotchPanelScreen{"screen-0", {}}); };
        // Matches the screen that RecordingPanel lays out on. A location 50 from the top is at 950
        // from the bottom, inside the panel's 900 to 1000; another height here would shift every
        // approach the tests expect.
        d.primaryScreenHeight = [] { return 1000.0; };
        coordinator = NotchDropCoordinator::make({d, monitor, panel, materializer, center});
        coordinator->onCancelClipboardPulls = [this] { ++clipboardPullCancels; };
        // Enabled after the callbacks are in place, so a test can report a drag as soon as the Rig
        // exists.
        coordinator->setEnabled(true);
    }

    NotchDropPhase phase() const { return coordinator->state().phase; }

    // A drag of the content at a top-left location (the top centre: reaching the panel).
    void drag(uint64_t generation, double x = 500, double y = 50) {
        // The generation names the gesture: repeated calls with the same number are moves of one
        // drag, and a new number begins another. The content must be set beforehand unless the
        // test wants classification to miss.
        monitor->onEvent()(DragActivityReport::dragging(generation, {x, y}));
    }
    void carry(DropInventory inventory) { reader->contents = std::move(inventory); }
    void carryText(size_t bytes) {
        DropInventory inventory;
        inventory.plainText = std::string(bytes, 'x');
        carry(inventory);
    }
    void carryFiles(int64_t count) {
        DropInventory inventory;
        inventory.fileURLCount = count;
        carry(inventory);
    }

    // Works out the route from what the reader holds now, as the panel would at the moment of
    // release. The result is the coordinator's answer, where false means that it refused the drop.
    bool dropOn(const NotchTarget& target) {
        const auto route = DropRoute::from(reader->contents);
        return coordinator->drop(*route, target, reader);
    }
    void prepareControl(const std::string& text) {
        materializer->complete(PreparedDrop{PreparedDropPayload::control(WireNotchDropKind::text,
                                                                         Bytes(text.begin(), text.end())),
                                            std::nullopt,
                                            {},
                                            nullptr});
    }
    // The payload has two paths whatever count carryFiles set, and the fake send opens neither. A
    // staging path should name a real folder: the file calls passed along are the real ones, so
    // its removal can be checked on disk.
    void prepareBulk(std::optional<std::string> staging = std::nullopt) {
        materializer->complete(PreparedDrop{PreparedDropPayload::bulk({"/tmp/a.txt", "/tmp/b.txt"}),
                                            std::move(staging),
                                            {},
                                            std::make_shared<platform::PosixFileCalls>()});
    }
    // Throws std::out_of_range when there is no child with this key, so a test that reads a child
    // also checks that its row exists.
    NotchChildState child(const PeerOperationKey& key) const { return coordinator->state().children.at(key); }
};

// ---- Reveal ----------------------------------------------------------------------------------------

TEST(NotchDropCoordinator, OffersOnlyThePeersThatCanTakeTheContent) {
    struct Case {
        const char* what;
        size_t textBytes;
        bool requiresBulk;
        NotchTargetLayout layout;
    };
    const Case cases[] = {
        {"10 KiB needs bulk: the control-only Mac is left out", 10 * 1024, true,
         NotchTargetLayout::single(NotchTarget::peer("B"))},
        {"300 bytes fit one message: both", 300, false,
         NotchTargetLayout::tiles({NotchTarget::peer("B"), NotchTarget::peer("C"), NotchTarget::all()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // C lacks the bulk channel and D is not connected. 10 KiB therefore leaves B alone, while
        // 300 bytes leave B and C. D has both channels but appears in neither layout.
        rig.peers = {availablePeer("B", true, true), availablePeer("C", true, false),
                     availablePeer("D", true, true, false)};
        rig.carryText(c.textBytes);
        rig.drag(1);
        ASSERT_EQ(rig.askedRequiresBulk.size(), 1u);
        EXPECT_EQ(rig.askedRequiresBulk[0], c.requiresBulk);
        // The tile for all Macs comes with two or more eligible peers; a single peer gets a layout
        // of its own without it.
        EXPECT_EQ(rig.coordinator->state().targetLayout, c.layout);
        EXPECT_EQ(rig.phase(), NotchDropPhase::choosing) << "the pointer is at the top centre";
        EXPECT_EQ(rig.coordinator->pointerApproach(), NotchApproach::reaching);
        ASSERT_FALSE(rig.panel->renders.empty());
    }
}

TEST(NotchDropCoordinator, OneCapablePeerGivesOneTileAndNoEligiblePeerShowsNothing) {
    Rig rig;
    rig.carryFiles(1);
    rig.drag(1);
    EXPECT_EQ(rig.coordinator->state().targetLayout, NotchTargetLayout::single(NotchTarget::peer("B")));

    Rig none;
    // Files need the bulk channel even when there is just one, so a connected Mac with control
    // alone is not eligible.
    none.peers = {availablePeer("B", true, false)};
    none.carryFiles(1);
    // Made before the drag, since the skipped reveal is traced while the drag is being handled.
    testsupport::TraceCapture trace;
    none.drag(1);
    EXPECT_EQ(none.phase(), NotchDropPhase::hidden);
    EXPECT_TRUE(none.panel->renders.empty());
    EXPECT_TRUE(trace.has("notch: reveal SKIP — 0 eligible peers (requiresBulk=true)"));
}

TEST(NotchDropCoordinator, TellsTheApproachFromThePointersPlaceAndRendersOnlyOnAChange) {
    Rig rig;
    rig.carryFiles(1);
    struct Case {
        const char* what;
        double x, y;  // top-left space; the panel spans x 400..600, y 0..100 in it
        NotchApproach approach;
        NotchDropPhase phase;
    };
    // The rows are moves of one drag and depend on their order. The first two share a point 10
    // inside the window's left and bottom edges: it counts as away while the panel is hidden, but
    // that same move shows the panel, so the next one finds it armed.
    const Case cases[] = {
        {"in the window, but the hidden panel's zone is trimmed", 360, 140, NotchApproach::away,
         NotchDropPhase::inviting},
        {"the same place once the panel shows", 360, 140, NotchApproach::armed, NotchDropPhase::inviting},
        {"far below the notch", 500, 600, NotchApproach::away, NotchDropPhase::inviting},
        {"in the window beside the reach", 370, 130, NotchApproach::armed, NotchDropPhase::inviting},
        {"36 points below the panel reaches", 500, 135, NotchApproach::reaching, NotchDropPhase::choosing},
        {"away again goes back to inviting", 500, 700, NotchApproach::away, NotchDropPhase::inviting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.drag(1, c.x, c.y);
        EXPECT_EQ(rig.coordinator->pointerApproach(), c.approach);
        EXPECT_EQ(rig.phase(), c.phase);
    }
    // The last row left the pointer at (500, 700), so the next move repeats it exactly and
    // approach, phase and layout all stay as they were.
    const size_t renders = rig.panel->renders.size();
    rig.drag(1, 500, 700);
    EXPECT_EQ(rig.panel->renders.size(), renders) << "nothing changed: no render";
    // Six moves from the table and the repeated one make seven.
    EXPECT_EQ(rig.askedRequiresBulk.size(), 7u) << "peers asked on every move, classified once";

    rig.monitor->onEvent()(DragActivityReport::ended(1, {500, 700}));
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
    EXPECT_FALSE(rig.coordinator->panelShown());
}

TEST(NotchDropCoordinator, ARouteFoundOnlyOnTheRetryRevealsAndTheRetryComesOnce) {
    Rig rig;
    testsupport::TraceCapture trace;
    // The reader is still empty, so the drag cannot be classified and the coordinator schedules
    // one more look at the pasteboard.
    rig.drag(7);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
    EXPECT_TRUE(trace.has("notch: classify NIL gen=7 inv=files=0 promises=0 images=[] urls=0 text=none"));
    rig.carryText(20);
    // Brackets the retry between 0.079 and 0.081 seconds. No further drag event is reported, so
    // the chooser that then appears comes from the timer alone.
    rig.time.advance(0.079);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
    rig.time.advance(0.002);
    EXPECT_EQ(rig.phase(), NotchDropPhase::choosing);
    EXPECT_TRUE(trace.has("notch: classify route=text(bytes: 20) gen=7"));

    // A second miss in the same drag schedules no second retry.
    Rig miss;
    miss.drag(3);
    miss.time.advance(0.1);
    // By now the retry has run and missed as well. An entry left on the clock would mean that it
    // had scheduled another.
    EXPECT_TRUE(miss.time.due.empty());
    // A retry after the drag moved on does nothing.
    Rig moved;
    moved.drag(4);
    // The content arrives in time for the retry, so it is the gesture's end that keeps the panel
    // hidden, not a second miss.
    moved.carryText(20);
    moved.monitor->onEvent()(DragActivityReport::ended(4, {500, 50}));
    moved.time.advance(0.1);
    EXPECT_EQ(moved.phase(), NotchDropPhase::hidden);
}

// ---- Drop, send and receipts -------------------------------------------------------------------------

TEST(NotchDropCoordinator, SendsInlineTextAndASecondDragWaitsForTheDeliveredDismiss) {
    Rig rig;
    rig.carryText(100);
    rig.drag(1);
    ASSERT_TRUE(rig.dropOn(NotchTarget::peer("B")));
    EXPECT_EQ(rig.phase(), NotchDropPhase::preparing);
    EXPECT_FALSE(rig.dropOn(NotchTarget::peer("B"))) << "a drop while preparing is refused";
    rig.prepareControl(std::string(100, 'x'));
    ASSERT_EQ(rig.controlSends.size(), 1u);
    // The first accepted send in this Rig, hence operation 1. Receipts find their child by this
    // whole key, peer and number together.
    const PeerOperationKey key{"B", 1};
    EXPECT_EQ(rig.child(key).kind, NotchChildState::Kind::awaitingReceipt);
    EXPECT_EQ(rig.phase(), NotchDropPhase::sending);

    rig.time.advance(2);
    rig.coordinator->receiptReceived(key, WireNotchDropReceipt::copied);
    EXPECT_EQ(rig.phase(), NotchDropPhase::delivered);
    EXPECT_EQ(rig.panel->renders.back().state.phase, NotchDropPhase::delivered);

    // The delivered state is dismissed between 1.0 and 1.61 seconds after the receipt. A drag
    // reported in that time leaves it up.
    rig.time.advance(1.0);
    rig.drag(2);
    EXPECT_EQ(rig.phase(), NotchDropPhase::delivered) << "a new drag does not reopen the chooser yet";
    rig.time.advance(0.61);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
    // Still the drag that was turned away a moment ago. Its next move is enough to open the
    // chooser, with no new gesture needed.
    rig.drag(2, 500, 51);
    EXPECT_EQ(rig.phase(), NotchDropPhase::choosing);
    // The receipt timeout of the finished send, long past, changes nothing.
    rig.time.advance(10);
    EXPECT_EQ(rig.phase(), NotchDropPhase::choosing);
}

TEST(NotchDropCoordinator, ALateReceiptFindsTheSendUnconfirmed) {
    Rig rig;
    rig.carryText(10);
    rig.drag(1);
    ASSERT_TRUE(rig.dropOn(NotchTarget::peer("B")));
    rig.prepareControl("0123456789");
    // Lands exactly on the receipt timeout, which counts from the send at time 0.
    rig.time.advance(8.0);
    EXPECT_EQ(rig.phase(), NotchDropPhase::unconfirmed);
    const auto before = rig.coordinator->state();
    rig.time.advance(1.0);
    // Comes at 9 seconds, one after the send settled. The whole state is compared, so the late
    // receipt may change neither the phase nor the child.
    rig.coordinator->receiptReceived({"B", 1}, WireNotchDropReceipt::copied);
    EXPECT_EQ(rig.coordinator->state(), before);
    // Reaches 11 seconds, which is 8 for the timeout plus 3 for the dismissal. Had the late
    // receipt restarted the dismissal, the panel would still be up.
    rig.time.advance(2.0);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden) << "dismissed 3 s after it settled";
}

TEST(NotchDropCoordinator, SendsBulkToEveryMacAndMarksTheUnreachableOneUnavailable) {
    Rig rig;
    rig.peers = {availablePeer("B", true, true), availablePeer("C", true, true),
                 availablePeer("D", true, true)};
    // D passes the availability check and so is part of the target for all, but its send returns
    // no handle.
    rig.unreachable = {"D"};
    rig.carryFiles(2);
    rig.drag(1);
    ASSERT_TRUE(rig.dropOn(NotchTarget::all()));
    rig.prepareBulk();
    ASSERT_EQ(rig.bulkSends.size(), 2u);
    EXPECT_EQ(rig.transfers, (std::vector<std::pair<PeerOperationKey, std::string>>{{{"B", 1}, "Mac B"},
                                                                                     {{"C", 2}, "Mac C"}}));
    EXPECT_EQ(rig.child({"B", 1}), NotchChildState::sending(0, 1000));
    // A send that never started has no operation number, so its row is kept under 0, which no
    // accepted send can have as the numbers start at 1.
    EXPECT_EQ(rig.child({"D", 0}), NotchChildState::failed("Unavailable"));
    rig.coordinator->bulkTransferProgressed({"B", 1}, 400, 1000);
    // Progress for an unknown key must be ignored. The manager can run transfers that this panel
    // did not start, and they must not show up as rows here.
    rig.coordinator->bulkTransferProgressed({"Z", 9}, 1, 2);
    EXPECT_EQ(rig.child({"B", 1}), NotchChildState::sending(400, 1000));
    EXPECT_EQ(rig.coordinator->state().children.size(), 3u) << "a key not started here adds no row";

    // A sent end does not settle B; it waits for the receipt below. With B then delivered and C
    // and D failed, the drop as a whole is partially delivered.
    rig.coordinator->bulkTransferEnded({"B", 1}, BulkSendTerminal::sent());
    rig.coordinator->bulkTransferEnded({"C", 2}, BulkSendTerminal::failed("Disk full"));
    rig.coordinator->bulkTransferEnded({"Z", 9}, BulkSendTerminal::failed("not ours"));
    EXPECT_EQ(rig.child({"C", 2}), NotchChildState::failed("Disk full"));
    rig.coordinator->receiptReceived({"B", 1}, WireNotchDropReceipt::delivered);
    EXPECT_EQ(rig.phase(), NotchDropPhase::partiallyDelivered);
    // Once each started batch has ended, no key is left to match later transfer events or to
    // cancel.
    EXPECT_TRUE(rig.coordinator->bulkKeys().empty());
}

TEST(NotchDropCoordinator, ACanceledTerminalThePanelDidNotAskForAwaitsItsReceipt) {
    struct Case {
        const char* what;
        bool receiptFirst;
        NotchDropPhase phase;
    };
    const Case cases[] = {
        {"no receipt: unconfirmed at 8 s", false, NotchDropPhase::unconfirmed},
        {"the receipt comes first: delivered", true, NotchDropPhase::delivered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.carryFiles(1);
        rig.drag(1);
        ASSERT_TRUE(rig.dropOn(NotchTarget::peer("B")));
        rig.prepareBulk();
        // Nobody cancelled on the panel, so this end is not taken as the user's cancel. The child
        // waits for a receipt just as it would after a sent end.
        rig.coordinator->bulkTransferEnded({"B", 1}, BulkSendTerminal::canceled());
        EXPECT_EQ(rig.child({"B", 1}).kind, NotchChildState::Kind::awaitingReceipt);
        if (c.receiptFirst)
            rig.coordinator->receiptReceived({"B", 1}, WireNotchDropReceipt::delivered);
        EXPECT_EQ(rig.phase(), c.receiptFirst ? NotchDropPhase::delivered : NotchDropPhase::sending);
        // The two cases part here. With a receipt the delivered state was dismissed long ago;
        // without one the send is still waiting, 0.1 seconds short of the timeout.
        rig.time.advance(7.9);
        EXPECT_EQ(rig.phase(), c.receiptFirst ? NotchDropPhase::hidden : NotchDropPhase::sending);
        rig.time.advance(0.1);
        EXPECT_EQ(rig.phase(), c.receiptFirst ? NotchDropPhase::hidden : c.phase);
    }
}

// The drag monitor may report a gesture's end before the panel reads the drop that ended it.
TEST(NotchDropCoordinator, AGestureEndReportedBeforeTheDropOnATileNeverHidesTheChooser) {
    for (const bool files : {false, true}) {
        SCOPED_TRACE(files ? "two files" : "a short text");
        Rig rig;
        files ? rig.carryFiles(2) : rig.carryText(100);
        rig.drag(1);
        rig.coordinator->hover(NotchTarget::peer("B"));
        ASSERT_EQ(rig.phase(), NotchDropPhase::choosing);
        ASSERT_TRUE(rig.coordinator->panelShown());
        std::vector<NotchDropPhase> phases;
        // Set once the chooser is up, so the first phase recorded must be the drop's own. Watching
        // each change catches a brief hide that a check at the end would miss.
        rig.coordinator->onStateChanged = [&](const NotchDropViewState& state) {
            phases.push_back(state.phase);
        };
        // The count is compared with this later instead of with zero, so hides from before the
        // gesture ended do not matter.
        const int hides = rig.panel->hides;

        // The end is inside the panel and a tile is hovered, so a drop may still follow. The
        // coordinator keeps the chooser and waits for it instead of hiding.
        rig.monitor->onEvent()(DragActivityReport::ended(1, {500, 50}));
        EXPECT_EQ(rig.phase(), NotchDropPhase::choosing);
        EXPECT_TRUE(rig.coordinator->panelShown());
        rig.time.advance(0.5);
        ASSERT_TRUE(rig.dropOn(NotchTarget::peer("B")));
        files ? rig.prepareBulk() : rig.prepareControl(std::string(100, 'x'));
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.front(), NotchDropPhase::preparing);
        EXPECT_EQ(phases.back(), NotchDropPhase::sending);
        EXPECT_EQ(std::count(phases.begin(), phases.end(), NotchDropPhase::hidden), 0);
        EXPECT_EQ(rig.panel->hides, hides) << "the panel never left the screen";
        EXPECT_EQ(rig.panel->renders.back().state.phase, NotchDropPhase::sending);
        EXPECT_EQ(rig.coordinator->pointerApproach(), NotchApproach::armed)
            << "the gesture's end still disarms";

        // The clock is now 1.5 seconds past the gesture's end. The wait's timer must see that the
        // drop has come and leave the send alone.
        rig.time.advance(1.0);
        EXPECT_EQ(rig.phase(), NotchDropPhase::sending) << "the wait, long over, changes nothing";
        EXPECT_EQ(rig.panel->hides, hides);
        EXPECT_EQ(rig.controlSends.size() + rig.bulkSends.size(), 1u);
    }
}

TEST(NotchDropCoordinator, AGestureEndWithNoDropToReadHidesTheChooser) {
    struct Case {
        const char* what;
        bool hovered;
        double x, y;      // where the gesture ended, top-left space
        double hiddenAt;  // seconds after the end
    };
    // The wait needs both a hovered tile and an end over the panel. The first row has both; each
    // of the others lacks one, and (0, 0) is outside the window, which begins at x 350.
    const Case cases[] = {
        {"released over a tile, no drop read: hidden once the wait is over", true, 500, 50,
         NotchDropCoordinator::gestureEndDropWait},
        {"released over the panel with no tile hovered: hidden at once", false, 500, 50, 0},
        {"a tile hovered, released away from the panel: hidden at once", true, 500, 700, 0},
        {"the ghost drag's end, which has no place: hidden at once", true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.carryText(100);
        rig.drag(1);
        if (c.hovered)
            rig.coordinator->hover(NotchTarget::peer("B"));
        rig.monitor->onEvent()(DragActivityReport::ended(1, {c.x, c.y}));
        if (c.hiddenAt > 0) {
            EXPECT_EQ(rig.phase(), NotchDropPhase::choosing);
            // The gesture ended at virtual time 0, so seconds after the end are also absolute
            // clock times. The phase is checked 0.01 before the wait is over and again exactly at
            // its end.
            rig.time.advanceTo(c.hiddenAt - 0.01);
            EXPECT_EQ(rig.phase(), NotchDropPhase::choosing);
            rig.time.advanceTo(c.hiddenAt);
        }
        EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
        EXPECT_FALSE(rig.coordinator->panelShown());
        EXPECT_EQ(rig.coordinator->pointerApproach(), NotchApproach::armed);
        EXPECT_TRUE(rig.controlSends.empty());
    }
}

TEST(NotchDropCoordinator, ADragBegunWhileAnEndWaitsForItsDropKeepsItsChooser) {
    Rig rig;
    rig.carryText(100);
    rig.drag(1);
    rig.coordinator->hover(NotchTarget::peer("B"));
    rig.monitor->onEvent()(DragActivityReport::ended(1, {500, 50}));
    // The hover is cleared so that the second drag has no tile of its own. Its end further down
    // then takes the immediate path rather than starting another wait.
    rig.coordinator->hover(std::nullopt);
    rig.drag(2, 500, 60);
    ASSERT_EQ(rig.phase(), NotchDropPhase::choosing);
    // Goes past the first drag's wait while the second drag is active. A timer that did not check
    // which gesture it belonged to would hide the second drag's chooser here.
    rig.time.advance(NotchDropCoordinator::gestureEndDropWait + 0.5);
    EXPECT_EQ(rig.phase(), NotchDropPhase::choosing) << "the first drag's wait is not the second's";
    EXPECT_TRUE(rig.coordinator->panelShown());
    rig.monitor->onEvent()(DragActivityReport::ended(2, {500, 60}));
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden) << "no tile hovered: the second drag's end hides at once";
}

TEST(NotchDropCoordinator, CancelWhileSendingCancelsStartedBatchesAndMarksControlSends) {
    Rig rig;
    rig.peers = {availablePeer("B", true, true), availablePeer("C", true, true)};
    rig.carryFiles(1);
    rig.drag(1);
    ASSERT_TRUE(rig.dropOn(NotchTarget::all()));
    rig.prepareBulk();
    // C's bytes are out but its receipt is not in, so it is not settled. This is why the cancel
    // below covers C as well as B.
    rig.coordinator->bulkTransferEnded({"C", 2}, BulkSendTerminal::sent());
    rig.panel->onCancel();
    EXPECT_EQ(rig.cancelledBulk, (std::vector<PeerOperationKey>{{"B", 1}, {"C", 2}}));
    EXPECT_EQ(rig.phase(), NotchDropPhase::canceled);
    // The manager's own canceled end after the panel's cancel changes nothing.
    rig.coordinator->bulkTransferEnded({"B", 1}, BulkSendTerminal::canceled());
    EXPECT_EQ(rig.phase(), NotchDropPhase::canceled);
    rig.time.advance(3.0);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);

    Rig control;
    control.carryText(10);
    control.drag(1);
    ASSERT_TRUE(control.dropOn(NotchTarget::peer("B")));
    control.prepareControl("0123456789");
    // A control message has no batch to stop. Nothing is passed to cancelBulk, and the cancel
    // shows in the child's state and the phase.
    control.coordinator->cancel();
    EXPECT_TRUE(control.cancelledBulk.empty());
    EXPECT_EQ(control.child({"B", 1}).kind, NotchChildState::Kind::canceled);
    EXPECT_EQ(control.phase(), NotchDropPhase::canceled);
}

TEST(NotchDropCoordinator, DisablingWhileSendingHidesCancelsAndRemovesTheStagedFolder) {
    testsupport::TemporaryFolder folder;
    // A folder inside the temporary one, so that its removal can be told apart from the fixture's
    // own clean-up. The file in it makes the removal deal with a folder that is not empty.
    const auto staging = folder.path() / "staged";
    std::filesystem::create_directory(staging);
    std::ofstream(staging / "a.txt") << "a";
    Rig rig;
    rig.carryFiles(1);
    rig.drag(1);
    ASSERT_TRUE(rig.dropOn(NotchTarget::peer("B")));
    rig.prepareBulk(staging.string());
    // The coordinator holds on to the prepared drop while the send is running, since the bulk
    // transfer may still read the staged files. Disabling ends the send and must release both.
    ASSERT_TRUE(rig.coordinator->prepared().has_value());
    const int hides = rig.panel->hides;
    rig.coordinator->setEnabled(false);
    EXPECT_EQ(rig.cancelledBulk, (std::vector<PeerOperationKey>{{"B", 1}}));
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_FALSE(rig.coordinator->prepared().has_value());
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
    EXPECT_GT(rig.panel->hides, hides);
    EXPECT_FALSE(rig.monitor->started);
    // A drag while disabled is ignored; the pending dismiss timer finds a newer generation.
    rig.drag(2);
    // Long enough for the receipt timeout and the dismissal to run out, so a stale timer that
    // still acted would show in the phase.
    rig.time.advance(10);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
}

TEST(NotchDropCoordinator, AFailedPreparationShowsItsMessageForThreeSeconds) {
    Rig rig;
    rig.carryFiles(1);
    rig.drag(1);
    ASSERT_TRUE(rig.dropOn(NotchTarget::peer("B")));
    // Reports an error instead of a drop. No child was ever made, so the failure shows through the
    // phase and the message alone.
    rig.materializer->fail();
    EXPECT_EQ(rig.phase(), NotchDropPhase::failed);
    EXPECT_EQ(rig.coordinator->state().message, "Couldn't prepare the drop");
    EXPECT_TRUE(rig.bulkSends.empty());
    rig.time.advance(2.9);
    EXPECT_EQ(rig.phase(), NotchDropPhase::failed);
    rig.time.advance(0.1);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
}

TEST(NotchDropCoordinator, ADisconnectFailsTheMacsLiveSendsAndAStalePreparationIsCleanedUp) {
    Rig rig;
    rig.carryFiles(1);
    rig.drag(1);
    ASSERT_TRUE(rig.dropOn(NotchTarget::peer("B")));
    rig.prepareBulk();
    // B is the single target, so failing its one live child fails the whole drop.
    rig.coordinator->peerDisconnected("B");
    EXPECT_EQ(rig.child({"B", 1}), NotchChildState::failed("Disconnected"));
    EXPECT_EQ(rig.phase(), NotchDropPhase::failed);

    testsupport::TemporaryFolder folder;
    const auto staging = folder.path() / "late";
    std::filesystem::create_directory(staging);
    Rig stale;
    stale.carryFiles(1);
    stale.drag(1);
    ASSERT_TRUE(stale.dropOn(NotchTarget::peer("B")));
    stale.coordinator->cancel();  // preparing without children: reset
    EXPECT_EQ(stale.phase(), NotchDropPhase::hidden);
    // Cancelling did not take the completion out of the materializer, so the preparation still
    // finishes. The coordinator must then send nothing and delete the staged folder itself, as no
    // send will do it later.
    stale.prepareBulk(staging.string());
    EXPECT_TRUE(stale.bulkSends.empty());
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// ---- Incoming --------------------------------------------------------------------------------------

TEST(NotchDropCoordinator, LandedRowsThatFinishAtOnceStillShowAFullSecond) {
    Rig rig;
    rig.center->setHostsLocalGhost(true);
    rig.source->rows = {coordinatorRow("1", DropTransferState::streaming)};
    // Publishes the row, but a streaming row alone does not open the panel. It takes a landing, as
    // below, or an announcement through crossedDropsBegan.
    rig.center->refresh();
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden) << "neither landed nor announced";
    rig.center->noteDropLanded();
    EXPECT_EQ(rig.phase(), NotchDropPhase::receiving);
    EXPECT_TRUE(rig.coordinator->crossedDropHoldActive());
    // The rows finish 0.3 seconds after the landing, well inside the hold. The next two steps
    // bracket its end: 0.3 + 0.69 = 0.99 is still receiving, and 0.02 more gives 1.01, which is
    // received.
    rig.time.advance(0.3);
    rig.source->rows = {coordinatorRow("1", DropTransferState::complete)};
    rig.center->refresh();
    EXPECT_EQ(rig.phase(), NotchDropPhase::receiving) << "held until the second is up";
    rig.time.advance(0.69);
    EXPECT_EQ(rig.phase(), NotchDropPhase::receiving);
    rig.time.advance(0.02);
    EXPECT_EQ(rig.phase(), NotchDropPhase::received);
    rig.time.advance(1.6);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
}

TEST(NotchDropCoordinator, ANoticeForAnotherGestureDoesNotReplaceTheRows) {
    Rig rig;
    const DragSessionID ours{1, 1}, other{2, 2};
    rig.center->setHostsLocalGhost(true);
    rig.source->rows = {coordinatorRow("1", DropTransferState::streaming)};
    rig.center->refresh();
    // The announcement ties the rows to this gesture, and it opens the panel without a landing.
    rig.coordinator->crossedDropsBegan("Mac B", ours);
    ASSERT_EQ(rig.phase(), NotchDropPhase::receiving);
    testsupport::TraceCapture trace;
    CrossedDropEnd end{CrossedDropEnd::Reason::notice("Something else"), {}, 0, other};
    rig.coordinator->crossedDropEnded(end);
    EXPECT_EQ(rig.phase(), NotchDropPhase::receiving);
    EXPECT_TRUE(trace.has("notch: notice for another drag ignored while rows are up"));
    // The same end with just the gesture changed, so the id alone decides whether the notice
    // replaces the rows.
    end.gestureID = ours;
    rig.coordinator->crossedDropEnded(end);
    EXPECT_EQ(rig.phase(), NotchDropPhase::notice);
    EXPECT_EQ(rig.coordinator->state().message, "Something else");
    rig.coordinator->dismissNotice();
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
}

TEST(NotchDropCoordinator, FinishedRowsThatDidNotLandStayListedAndAGhostLeavingRetractsThem) {
    Rig rig;
    rig.center->setHostsLocalGhost(true);
    rig.coordinator->crossedDropsBegan("Mac B", DragSessionID{1, 1});
    rig.source->rows = {coordinatorRow("1", DropTransferState::streaming)};
    rig.center->refresh();
    ASSERT_EQ(rig.phase(), NotchDropPhase::receiving);
    // Past the one second hold, so the rows that stay up below are not being kept by it.
    rig.time.advance(1.5);
    // The transfer is complete but the drop was never landed here, so there is no outcome to show:
    // the phase does not go on to received and no dismissal starts.
    rig.source->rows = {coordinatorRow("1", DropTransferState::complete)};
    rig.center->refresh();
    EXPECT_EQ(rig.phase(), NotchDropPhase::receiving);
    EXPECT_EQ(rig.coordinator->state().incoming, rig.source->rows);
    rig.time.advance(10);
    EXPECT_EQ(rig.phase(), NotchDropPhase::receiving) << "no outcome, no dismiss";
    // Without a landing this call is what takes the rows down. It does so directly, with no
    // canceled or received phase and no timer.
    rig.coordinator->ghostLeftWithoutLanding();
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden) << "at once";
    EXPECT_FALSE(rig.coordinator->panelShown());
}

TEST(NotchDropCoordinator, AClipboardPullDuringAStreamingCrossedDropWaitsForItsNextUpdate) {
    Rig rig;
    rig.source->rows = {coordinatorRow("1", DropTransferState::streaming)};
    rig.center->refresh();  // published, but not shown: it neither landed nor arrived
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
    // Turned away because the crossed drop is still streaming, even though its rows are not on
    // screen. The pull is not remembered either: finishing the crossed drop does not show it, and
    // it appears when its rows are given again.
    rig.coordinator->showClipboardPullRows({coordinatorRow("p", DropTransferState::streaming)});
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
    rig.source->rows = {coordinatorRow("1", DropTransferState::complete)};
    rig.center->refresh();
    rig.coordinator->showClipboardPullRows({coordinatorRow("p", DropTransferState::streaming)});
    EXPECT_EQ(rig.phase(), NotchDropPhase::receiving);
    EXPECT_TRUE(rig.coordinator->receivingClipboardPull());

    // The same cancel serves both kinds of incoming rows. While a clipboard pull is shown it goes
    // to onCancelClipboardPulls, and while a crossed drop is shown it goes to that drop's source.
    rig.coordinator->cancel();
    EXPECT_EQ(rig.clipboardPullCancels, 1);
    EXPECT_EQ(rig.source->cancels, 0) << "the crossed drop's source is not cancelled";
    EXPECT_EQ(rig.phase(), NotchDropPhase::canceled);
    rig.time.advance(3.0);
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden);
}

TEST(NotchDropCoordinator, CancelWhileReceivingACrossedDropCancelsItsSource) {
    Rig rig;
    rig.center->setHostsLocalGhost(true);
    rig.source->rows = {coordinatorRow("1", DropTransferState::streaming)};
    rig.center->refresh();
    EXPECT_EQ(rig.phase(), NotchDropPhase::hidden) << "neither landed nor announced";
    rig.center->noteDropLanded();
    ASSERT_EQ(rig.phase(), NotchDropPhase::receiving);
    EXPECT_FALSE(rig.dropOn(NotchTarget::peer("B"))) << "a drop while receiving is refused";
    rig.coordinator->cancel();
    EXPECT_EQ(rig.source->cancels, 1);
    EXPECT_EQ(rig.clipboardPullCancels, 0);
    EXPECT_EQ(rig.phase(), NotchDropPhase::canceled);
}

// ---- In the app model --------------------------------------------------------------------------------

TEST(NotchDropCoordinator, TheModelMakesOneThatFollowsItsSettingAndTheCrossedDropCenter) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    // Registered before the model is made, since the test then expects the coordinator to be on
    // without ever having set the key.
    SettingsDefaults::registerInto(*test.defaults);
    PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
    const auto monitor = std::make_shared<FakeDragActivityMonitor>();
    const auto panel = std::make_shared<RecordingPanel>();
    const auto reader = std::make_shared<FakeReader>();
    int asked = 0;
    // Stands in for the desktop parts that the model would otherwise need. It captures by
    // reference, so these locals are declared before the model and outlive it. The count shows
    // that the model asks for one set of parts.
    options.makeNotchDropDesktop = [&](const SharedDragObjects&, const std::shared_ptr<IncomingDropMount>&) {
        ++asked;
        auto desktop = std::make_shared<NotchDropDesktop>();
        desktop->monitor = monitor;
        desktop->panel = panel;
        desktop->materializer = std::make_shared<ScriptedMaterializer>();
        desktop->screenAtPoint = [](Point) { return std::optional<NotchPanelScreen>(); };
        desktop->makePasteboardReader = [reader](const QMimeData*) { return reader; };
        desktop->crossedDropScreen = [] { return std::optional<NotchPanelScreen>(); };
        desktop->primaryScreenHeight = [] { return 1000.0; };
        return desktop;
    };
    const auto model = PairingViewModel::make(test.environment(), "m-self", options);
    const std::shared_ptr<NotchDropCoordinator> coordinator = model->notchDrop();
    ASSERT_TRUE(coordinator);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(coordinator->enabled()) << "the setting is on by default";
    EXPECT_TRUE(monitor->started);
    ASSERT_TRUE(monitor->onEvent());

    // A drag with no paired Mac reveals nothing; the center's rows reach the coordinator.
    reader->contents.fileURLCount = 1;
    monitor->onEvent()(DragActivityReport::dragging(1, {500, 10}));
    EXPECT_EQ(coordinator->state().phase, NotchDropPhase::hidden);
    const auto source = std::make_shared<CountingSource>();
    source->rows = {coordinatorRow("1", DropTransferState::streaming)};
    // The same steps as in the Rig tests, but through the model's own center, which shows that the
    // model joined it to the coordinator.
    model->crossedDropProgress()->setHostsLocalGhost(true);
    model->crossedDropProgress()->bind(source);
    model->crossedDropProgress()->refresh();
    model->crossedDropProgress()->noteDropLanded();
    EXPECT_EQ(coordinator->state().phase, NotchDropPhase::receiving);
    // Goes the whole way round: from the panel's callback to the coordinator, on to the center and
    // out to the bound source.
    panel->onCancel();
    EXPECT_EQ(source->cancels, 1);

    test.defaults->set(SettingsKey::showNotchDropZone, platform::DefaultsValue(false));
    // The change of setting reaches the coordinator through the queues, so they have to be drained
    // before the result can be checked.
    test.queues->runUntilIdle();
    EXPECT_FALSE(coordinator->enabled());
    EXPECT_FALSE(monitor->started);
    EXPECT_EQ(model->notchDrop(), coordinator) << "one for the model's life";
    test.defaults->set(SettingsKey::showNotchDropZone, platform::DefaultsValue(true));
    // Turning the setting back on starts the same monitor again; the coordinator is switched off
    // and on, not replaced.
    test.queues->runUntilIdle();
    EXPECT_TRUE(monitor->started);
}

}  // namespace
