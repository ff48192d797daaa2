// The app model's transfer list and peer events as the session manager reports them, on the manual
// queues: the manager's callbacks are raised as a session's queue would, then the main queue runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/DesktopTransferNotifier.h"
#include "FerrovelApp/Transfers/DropStagingSweepListeners.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/Foundation/FileViewer.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using State = TransferRow::State;
constexpr uint64_t tenthOfASecond = 100'000'000;

PinnedPeer transfersPin(const std::string& id, uint8_t key) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, key)}, "Mac " + id};
}

struct ModelTransfers : ::testing::Test {
    testsupport::TemporaryFolder tmp;
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<platform::InMemoryFileViewer> viewer = std::make_shared<platform::InMemoryFileViewer>();
    std::shared_ptr<platform::PrivateFolder> pulls;
    PairingViewModel::Options options;
    std::shared_ptr<PairingViewModel> model;

    ModelTransfers() {
        SettingsDefaults::registerInto(*test.defaults);
        test.defaults->set(SettingsKey::transferDestinationPath, (tmp.path() / "received").string());
        pulls = std::make_shared<platform::PrivateFolder>(
            platform::PrivateFolder::openOrCreate(tmp.path() / "ClipboardPulls"));
        options.localizedHostName = [] { return std::optional<std::string>("Studio"); };
        options.pasteboard = std::make_shared<platform::InMemoryPasteboard>();
        options.clipboardPullStore = pulls;
        options.fileViewer = viewer;
    }
    ~ModelTransfers() override {
        model.reset();
        pump();
    }
    void make() {
        model = PairingViewModel::make(test.environment(), "m-model", options);
        pump();
    }
    void pump() { test.queues->runUntilIdle(); }
    // Moves the clock past the center's sampling interval, so the next sample is taken.
    void later() { test.queues->advance(tenthOfASecond); }
    ManagerCallbacks& callbacks() { return model->sessionManager()->callbacks(); }
    const std::vector<TransferRow>& rows() { return model->transferCenter()->rows(); }
    const TransferRow* row(const std::string& peer, uint64_t batch) {
        for (const TransferRow& r : rows())
            if (r.id == PeerOperationKey{peer, batch})
                return &r;
        return nullptr;
    }
    void sendProgress(uint64_t batch, uint64_t done, uint64_t total) {
        callbacks().onBulkSendProgress.get()("m-peer", 1, batch, done, total);
        pump();
    }
    void receiveProgress(uint64_t batch, uint64_t done, uint64_t total, uint64_t offer = 0) {
        callbacks().onBulkReceiveProgress.get()("m-peer", 1, batch, done, total, offer, 0);
        pump();
    }
};

TEST_F(ModelTransfers, PermissionForNotificationsIsAskedOnceAtStartOnlyWhileTheSwitchIsOn) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        const auto center = std::make_shared<platform::RecordingNotificationCenter>();
        test.defaults->set(SettingsKey::transferNotify, on);
        const auto notifier = DesktopTransferNotifier::make({center, DesktopTransferNotifier::notifySwitch(test.defaults),
                                                             [] { return 0.0; }, test.queues->mainQueue()});
        options.transferNotifier = notifier;
        make();
        EXPECT_EQ(center->authorizationRequests().size(), on ? 1u : 0u);
        EXPECT_EQ(notifier->isAuthorized(), on);
        model.reset();
        pump();
    }
}

TEST_F(ModelTransfers, TheBridgeIsBuiltOverThePasteboardWithThePullStoreAndTheCappedLimit) {
    test.defaults->set(SettingsKey::clipboardMaxBytes, int64_t{100'000'000});
    make();
    const auto& bridge = model->clipboardBridge();
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->pullRoot(), pulls->path()) << "the manager lands pulls in the store";
    EXPECT_EQ(bridge->sync().maxBytes, 33'554'432);
    ASSERT_TRUE(bridge->pollLoop());
    EXPECT_TRUE(bridge->pollLoop()->isRunning());
    EXPECT_TRUE(bridge->changeHookInstalled());
    ASSERT_TRUE(model->dropStagingSweep());
    EXPECT_EQ(model->dropStagingSweep()->count(), 1u) << "the pull clean-up runs after each idle sweep";

    options.pasteboard = nullptr;
    model.reset();
    make();
    EXPECT_FALSE(model->clipboardBridge()) << "no pasteboard, no bridge";
    EXPECT_EQ(model->dropStagingSweep()->count(), 0u);
    EXPECT_TRUE(model->transferCenter());
}

TEST_F(ModelTransfers, ProgressListsOneRowPerBatchAndPullsNone) {
    make();
    sendProgress(7, 10, 100);
    ASSERT_EQ(rows().size(), 1u);
    const TransferRow first = rows()[0];
    EXPECT_EQ(first.id, (PeerOperationKey{"m-peer", 7}));
    EXPECT_EQ(first.direction, TransferRow::Direction::up);
    EXPECT_EQ(first.name, model->displayName("m-peer"));
    EXPECT_EQ(first.state, State::active());
    EXPECT_EQ(first.bytesDone, 10u);
    EXPECT_EQ(first.bytesTotal, 100u);
    later();
    sendProgress(7, 60, 100);
    ASSERT_EQ(rows().size(), 1u) << "a second event for the batch adds no row";
    EXPECT_EQ(rows()[0].bytesDone, 60u);

    receiveProgress(8, 5, 50);
    ASSERT_TRUE(row("m-peer", 8));
    EXPECT_EQ(row("m-peer", 8)->direction, TransferRow::Direction::down);
    receiveProgress(9, 5, 50, 42);
    EXPECT_FALSE(row("m-peer", 9)) << "a clipboard pull is never a transfer row";
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ModelTransfers, EachEndingGivesItsRowItsFinalState) {
    make();
    struct Case {
        const char* what;
        uint64_t batch;
        std::function<void(ManagerCallbacks&)> end;
        State expected;
    };
    const Case cases[] = {
        {"sent", 1,
         [](ManagerCallbacks& c) {
             c.onBulkSendTerminal.get()({"m-peer", 1}, BulkSendTerminal::sent());
         },
         State::done()},
        {"send canceled", 2,
         [](ManagerCallbacks& c) {
             c.onBulkSendTerminal.get()({"m-peer", 2}, BulkSendTerminal::canceled());
         },
         State::canceled()},
        {"send failed", 3,
         [](ManagerCallbacks& c) {
             c.onBulkSendTerminal.get()({"m-peer", 3}, BulkSendTerminal::failed("disk full"));
         },
         State::failed("disk full")},
        {"receive failed", 4,
         [](ManagerCallbacks& c) {
             c.onBulkFailed.get()("m-peer", 1, "hash mismatch", 4, BulkOrigin::drag, 0, 0);
         },
         State::failed("hash mismatch")},
        {"superseded", 5, [](ManagerCallbacks& c) { c.onBulkCanceled.get()("m-peer", 5); },
         State::canceled()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sendProgress(c.batch, 1, 10);
        c.end(callbacks());
        pump();
        ASSERT_TRUE(row("m-peer", c.batch));
        EXPECT_EQ(row("m-peer", c.batch)->state, c.expected);
    }
    // An ending for a batch that never showed progress still lists its outcome.
    callbacks().onBulkSendTerminal.get()({"m-peer", 99}, BulkSendTerminal::failed("refused"));
    pump();
    ASSERT_TRUE(row("m-peer", 99));
    EXPECT_EQ(row("m-peer", 99)->state, State::failed("refused"));
}

TEST_F(ModelTransfers, AReceivedBatchEndsOnlyWithItsLastFileAndNeverForPullsOrNotchDrops) {
    make();
    struct Case {
        const char* what;
        BulkOrigin origin;
        uint64_t offer;
        uint32_t count, index;
        bool ends;
    };
    const Case cases[] = {
        {"first of three", BulkOrigin::drag, 0, 3, 0, false},
        {"second of three", BulkOrigin::drag, 0, 3, 1, false},
        {"third of three", BulkOrigin::drag, 0, 3, 2, true},
        {"a count of zero", BulkOrigin::drag, 0, 0, 0, false},
        {"an index past the count", BulkOrigin::drag, 0, 2, 5, false},
        {"a clipboard batch's last file", BulkOrigin::clipboard, 0, 1, 0, true},
        {"a pulled file", BulkOrigin::clipboard, 7, 1, 0, false},
        {"a notch drop's last file", BulkOrigin::notchDrop, 0, 1, 0, false},
    };
    uint64_t batch = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++batch;
        receiveProgress(batch, 1, 2);
        callbacks().onBulkReceived.get()("m-peer", tmp.path() / "f", "public.data", c.origin, c.offer, 0,
                                         batch, c.count, c.index);
        pump();
        ASSERT_TRUE(row("m-peer", batch));
        EXPECT_EQ(row("m-peer", batch)->state, c.ends ? State::done() : State::active());
    }
}

TEST_F(ModelTransfers, AFailedPullWakesItsWaitersAtOnceAndListsNothing) {
    make();
    const auto registration = model->clipboardBridge()->lazyPullRegistry()->registerWaiter({42, 3});
    const auto* waiting = std::get_if<LazyPullRegistry::Waiting>(&registration);
    ASSERT_TRUE(waiting);
    callbacks().onBulkFailed.get()("m-peer", 1, "gone", 9, BulkOrigin::clipboard, 42, 3);
    EXPECT_TRUE(waiting->semaphore->tryAcquire()) << "woken on the caller's thread, before any main turn";
    pump();
    EXPECT_TRUE(rows().empty());
}

TEST_F(ModelTransfers, TheUsersCancelMarksTheRowWithOrWithoutAManager) {
    make();
    sendProgress(5, 1, 10);
    model->transferCenter()->requestCancel("m-peer", "5");
    EXPECT_EQ(row("m-peer", 5)->state, State::canceled());

    model.reset();
    test.keychain->failOperation(platform::KeychainOperation::findKeys,
                                 platform::keychainStatus::interactionNotAllowed);
    make();
    ASSERT_FALSE(model->sessionManager());
    model->transferCenter()->begin({"m-peer", 6}, "Mac", 1, TransferRow::Direction::up, 10);
    model->transferCenter()->requestCancel("m-peer", "6");
    EXPECT_EQ(row("m-peer", 6)->state, State::canceled());
}

TEST_F(ModelTransfers, PeerEventsReachThePublishedState) {
    make();
    callbacks().onPeerUnreachable.get()("m-peer");
    pump();
    EXPECT_TRUE(model->unreachablePeers().count("m-peer"));

    const int revision = model->revision();
    callbacks().onPeerDisplayStateChange.get()("m-peer", PeerDisplayState{});
    callbacks().onPeerNetworkContextChange.get()("m-peer", NetworkLinkContext{});
    callbacks().onPeerInputSharingChanged.get()("m-peer");
    pump();
    EXPECT_EQ(model->revision(), revision + 3) << "views reading the manager redraw for each";

    // A status the manager forgot leaves the published map.
    model->setPeerStatuses({{"m-peer", PeerStatus::connected}, {"m-other", PeerStatus::connected}});
    callbacks().onPeerStatusCleared.get()("m-peer");
    pump();
    EXPECT_EQ(model->peerStatuses(), (PeerStatusMap{{"m-other", PeerStatus::connected}}));
}

TEST_F(ModelTransfers, APeerThatUnpairedThisMacLosesItsPinsAndStatus) {
    make();
    model->pinStore()->add(transfersPin("m-peer", 1));
    model->loginWindowPins()->add(transfersPin("m-peer", 1));
    model->pinStore()->add(transfersPin("m-other", 2));
    model->refreshPairedPeers();
    model->setPeerStatuses({{"m-peer", PeerStatus::inputReady}});
    ASSERT_EQ(model->pairedPeers().size(), 2u);

    callbacks().onPeerUnpaired.get()("m-peer");
    pump();
    EXPECT_FALSE(model->pinStore()->pinnedPeer("m-peer"));
    EXPECT_FALSE(model->loginWindowPins()->pinnedPeer("m-peer"));
    EXPECT_FALSE(model->peerStatuses().count("m-peer"));
    ASSERT_EQ(model->pairedPeers().size(), 1u);
    EXPECT_EQ(model->pairedPeers()[0].machineID, "m-other");
}

TEST_F(ModelTransfers, ReceivedFilesAreShownOnlyWhileTheSettingAllows) {
    make();
    const std::vector<fs::path> files{tmp.path() / "a.txt", tmp.path() / "b c.pdf"};
    model->revealReceivedFiles(files);
    model->revealReceivedFiles({});
    test.defaults->set(SettingsKey::revealNotchDropReceivesInFinder, false);
    model->revealReceivedFiles(files);
    EXPECT_EQ(viewer->requests(), (std::vector<std::vector<fs::path>>{files}));
}

}  // namespace
}  // namespace ferrovel
