// Two payload hosts over two session managers on loopback TLS: a captured file and value served from
// Mac A's vault to Mac B's ghost, the link cut in the middle of the file, and a large file over a slow
// link asked for by a drop target on B while it still arrives.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrl>

#include <condition_variable>

#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"
#include "FerrovelApp/tests/DragPayloadTwoMacsRig.h"
#include "FerrovelApp/tests/GhostDragProxyRig.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/Log/Logger.h"

using namespace ferrovel;
using namespace ferrovel::payload_two_macs;
namespace rigs = ferrovel::representation_rigs;

namespace {

const DragSessionID gesture = firstGesture;
constexpr uint64_t fileBytes = 5u << 20;
constexpr uint64_t slowRelayFileBytes = 256u << 20;

// Moves both Macs' virtual time along with the real clock from its making on, so every bound of the
// drag (the ghost's answer, the registries' and the hosts' deadlines) counts real time, and runs what
// falls due; the GUI thread's events run as well, as the main run loop runs them.
class RealTimeMacs {
public:
    explicit RealTimeMacs(TwoHostsRig& rig) : rig_(rig) {
        for (auto* mac : {&*rig.a, &*rig.b})
            mac->queues->setOnPost([posted = posted_] {
                {
                    std::lock_guard lock(posted->mutex);
                    posted->pending = true;
                }
                posted->changed.notify_all();
            });
    }
    ~RealTimeMacs() {
        for (auto* mac : {&*rig_.a, &*rig_.b})
            mac->queues->setOnPost(nullptr);
    }
    RealTimeMacs(const RealTimeMacs&) = delete;
    RealTimeMacs& operator=(const RealTimeMacs&) = delete;

    void turn() {
        rig_.pump();
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
        last_ = now;
        rig_.a->queues->advance(elapsed);
        rig_.b->queues->advance(elapsed);
        rig_.pump();
        QCoreApplication::processEvents();
    }
    // One slice of the ghost's wait, as the live run loop turns it: what is due runs, then the slice
    // blocks until either Mac's main queue is posted to or `nanos` pass.
    void slice(uint64_t nanos) {
        turn();
        std::unique_lock lock(posted_->mutex);
        posted_->changed.wait_for(lock, std::chrono::nanoseconds(nanos), [&] { return posted_->pending; });
        posted_->pending = false;
    }
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
        return testsupport::pumpUntil([this] { turn(); }, condition, bound);
    }

private:
    struct Posted {
        std::mutex mutex;
        std::condition_variable changed;
        bool pending = false;  // guarded by mutex
    };
    TwoHostsRig& rig_;
    const std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The ghost's press, as the window system delivers it: on the main queue's next turn, into the ghost
// that made the panel, whose drag then begins.
class PanelPressDelivery final : public DragProxyPressPosting {
public:
    PanelPressDelivery(std::shared_ptr<platform::DispatchQueue> main,
                       std::shared_ptr<ghostproxyrig::RecordingPanelMaker> panels)
        : main_(std::move(main)), panels_(std::move(panels)) {}
    void postPress(Point) override {
        ++presses;
        main_->async([panels = panels_] {
            const auto owner = panels->owner.lock();
            if (!owner)
                return;
            owner->viewPressed({67, 67});
            if (!panels->panel->sessions.empty())
                owner->draggingSessionBegan(panels->panel->sessions.back());
        });
    }
    int presses = 0;  // main queue only

private:
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::shared_ptr<ghostproxyrig::RecordingPanelMaker> panels_;
};

// What each of the drop's ends said, one a line, for a failure's message.
std::string said(const std::vector<CrossedDropEnd>& ends) {
    std::string text;
    for (const auto& end : ends)
        text += "\n  kind " + std::to_string(static_cast<int>(end.reason.kind)) + " (" + end.name + "): " +
                end.reason.text;
    return text;
}

// The local files a URI list names, in order.
std::vector<fs::path> slowRelayListedFiles(const QByteArray& list) {
    std::vector<fs::path> files;
    for (const QByteArray& line : list.split('\n')) {
        const QByteArray uri = line.trimmed();
        if (!uri.isEmpty())
            files.emplace_back(QUrl::fromEncoded(uri).toLocalFile().toStdString());
    }
    return files;
}

TEST(DragPayloadHostTwoMacs, TheFileArrivesByBulkAndTheValueInlineByteExactAndBothDrainsDeliver) {
    TwoHostsRig rig(false, fileBytes);
    ASSERT_TRUE(rig.link());
    const auto manifest = rig.captureOnA();
    ASSERT_TRUE(manifest) << ::testing::PrintToString(rig.a->events);
    ASSERT_EQ(manifest->items.size(), 2u);
    EXPECT_EQ(manifest->items[0].representations[0].declaredByteCount, fileBytes);
    // B asks for the file before it makes the file's staging place, which it does meanwhile.
    std::optional<size_t> stagedWhenAsked;
    rig.b->records->onResult = [&](const DragHandoffRecord& record) {
        if (!stagedWhenAsked && record.kind() == DragHandoffRecordKind::representationRequest)
            stagedWhenAsked = filesUnder(rig.b->stagingHome()).size();
    };
    ASSERT_TRUE(rig.hopAndLaunch(*manifest));
    EXPECT_EQ(stagedWhenAsked, std::optional<size_t>(0));
    ASSERT_EQ(rig.b->ghosts.size(), 1u);
    EXPECT_EQ(rig.b->ghosts[0]->calls, (std::vector<std::string>{"prepare", "activate", "launch"}));

    // The file: B's staged pull, answered by bulk.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pullsFinishedOnB(); })) << "the staged pull did not finish";
    const auto landed = rig.stagedFileOnB(*manifest);
    ASSERT_TRUE(landed);
    EXPECT_EQ(fs::file_size(*landed), fileBytes);
    EXPECT_EQ(bulktest::sha256sum(*landed), bulktest::sha256sum(rig.sourceFile));

    // The value: read from the ghost's registry as a drop target would, answered inline.
    const auto& built = rig.b->ghosts[0]->request;
    const auto& text = manifest->items.at(1);
    const DragRepresentationKey valueKey{gesture, text.itemID, text.representations.at(0).id};
    auto loader = DeferredDragValueLoader::make({built.cache, built.registry, valueKey, 1, built.requestHandler,
                                                 std::make_shared<NoWait>(), std::make_shared<platform::ManualClock>()});
    loader->requestIfNeeded();
    ASSERT_TRUE(rig.pumpUntil([&] { return loader->isFinished(); }));
    const auto read = built.cache->value(valueKey);
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->view.begin(), read->view.end()), rig.value);
    EXPECT_EQ(rigs::digestOf(Bytes(read->view.begin(), read->view.end())), rigs::digestOf(rig.value));

    // A served one file by bulk, reported nothing before the drop, and holds no lease once B is done.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.a->session(gesture)->leases.empty() && rig.a->host->inflightWorkCount() == 0; }));
    EXPECT_EQ(rig.a->session(gesture)->finishedServedRequests.size(), 2u);
    EXPECT_TRUE(rig.a->progress->reports.empty());
    EXPECT_EQ(rig.a->records->sent, (std::vector<std::string>{"representationBulk", "representationInline"}));
    EXPECT_EQ(rig.b->records->sent, (std::vector<std::string>{"representationRequest", "representationRequest"}));
    EXPECT_TRUE(filesUnder(rig.a->bulkRoot()).empty()) << "the value went inline, with no file of its own";

    // The drop. The movement before it counts once, at the first drain window; the second, silent and
    // with no lease left, delivers.
    rig.b->host->finishHost(gesture, DragGestureOutcome::Dropped{DragOperation::copy, std::nullopt});
    rig.a->host->finishSource(gesture, DragGestureOutcome::Dropped{DragOperation::copy, std::nullopt});
    for (int window = 1; window <= 2; ++window) {
        EXPECT_EQ(rig.a->events.size() + rig.b->events.size(), 1u) << "window " << window;
        rig.a->queues->advance(DragPayloadHost::drainWindowNanos);
        rig.b->queues->advance(DragPayloadHost::drainWindowNanos);
        rig.pump();
    }
    EXPECT_EQ(rig.a->events, (std::vector<std::string>{"captured", "drainFinished"}));
    EXPECT_EQ(rig.b->events, (std::vector<std::string>{"drainFinished"}));
    EXPECT_FALSE(rig.a->vaultHolds(gesture)) << "the delivered drop gave the vault session back";
    EXPECT_TRUE(fs::exists(rig.sourceFile)) << "the dragged file itself is only let go";
    EXPECT_TRUE(rig.a->host->deadlineTokens().empty());
    EXPECT_TRUE(rig.b->host->deadlineTokens().empty());
    rig.a->host->forget(gesture);
    rig.b->host->forget(gesture);
    EXPECT_TRUE(rig.a->host->sessions().empty());
    EXPECT_TRUE(rig.b->host->sessions().empty());

    // B still holds the accepted but unclaimed file for its grace time. Nothing of B's staging outlives
    // its stack: the grace wait goes with its coordinator, and with it the item's stall watch.
    const auto& coordinator = rig.b->factory->materializations();
    ASSERT_TRUE(coordinator);
    EXPECT_GE(coordinator->pendingGraceCount(), 1u);
    const auto& film = manifest->items.at(0);
    const std::weak_ptr<DropMaterialization> item =
        coordinator->materialization({gesture, film.itemID, film.representations.at(0).id});
    ASSERT_FALSE(item.expired());
    const std::weak_ptr<DropWatermark> watermark = item.lock()->watermark();
    const std::weak_ptr<DropMaterializationCoordinator> coordinatorB = coordinator;
    const std::weak_ptr<DragStagedFileStore> stagedB = rig.b->factory->stagedFiles();
    const std::weak_ptr<ProductionRemoteDragProxyFactory> factoryB = rig.b->factory;
    rig.harness.shutDown();
    rig.a.reset();
    rig.b.reset();
    EXPECT_TRUE(factoryB.expired());
    EXPECT_TRUE(coordinatorB.expired());
    EXPECT_TRUE(stagedB.expired());
    EXPECT_TRUE(item.expired());
    EXPECT_TRUE(watermark.expired());
}

// A drag of many files, more than the bulk registry keeps of transfers that start before their
// registration and more than it runs at once per peer: B asks for no more at a time than it takes, the
// rest as those finish, and every file is staged on B whole.
TEST(DragPayloadHostTwoMacs, ADragOfManyFilesIsStagedWholeOnBWithNoMoreAskedAtOnceThanItTakes) {
    TwoHostsRig rig(false, 64 * 1024);
    constexpr size_t files = 24;
    for (size_t n = 0; n < files; ++n) {
        const auto path = rig.temporary.path() / "source" / ("small " + std::to_string(n) + ".bin");
        bulktest::writeLargeFile(path, 4096 + n, static_cast<uint8_t>(n));
        rig.moreFiles.push_back(path);
    }
    ASSERT_TRUE(rig.link());
    const auto manifest = rig.captureOnA();
    ASSERT_TRUE(manifest) << ::testing::PrintToString(rig.a->events);
    ASSERT_EQ(manifest->items.size(), files + 2);
    // Out: asked for and not yet finished, as B's host has heard of them when it asks for another.
    std::set<DragProviderRequestID> askedIDs;
    size_t asked = 0, mostOut = 0;
    rig.b->records->onResult = [&](const DragHandoffRecord& record) {
        const auto* request = std::get_if<DragHandoffRecord::RepresentationRequest>(&record.value);
        if (!request)
            return;
        ++asked;
        askedIDs.insert(request->requestID);
        const auto* s = rig.b->session(gesture);
        size_t out = 0;
        for (const auto& id : askedIDs)
            out += !s || !s->finishedOwnRequests.contains(id);
        mostOut = std::max(mostOut, out);
    };
    ASSERT_TRUE(rig.hopAndLaunch(*manifest));
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pullsFinishedOnB(); })) << "the staged pulls did not finish";
    EXPECT_EQ(asked, files + 1) << "every file asked for once";
    EXPECT_LE(mostOut, DragPayloadHost::stagedRequestsAtOnce);
    for (size_t n = 0; n < files; ++n) {
        SCOPED_TRACE(rig.moreFiles[n].filename().string());
        const auto landed = rig.stagedFileOn(*rig.b, *manifest, n + 2);
        ASSERT_TRUE(landed);
        EXPECT_EQ(bulktest::sha256sum(*landed), bulktest::sha256sum(rig.moreFiles[n]));
    }
}

// A answers B's request for the file and streams it at once; B gives the transfer its home only when
// its main queue takes that answer. B's main queue is held (as a busy one is) while A streams three
// times the early-byte bound: B's reading of the bulk link pauses at the bound, A's bytes wait in the
// connection, and once B's main queue runs the file lands whole. Nothing overflows on the way.
TEST(DragPayloadHostTwoMacs, AFileStreamedWhileTheReceivingMainQueueIsHeldLandsWholeOnceItRuns) {
    constexpr uint64_t heldFileBytes = 3 * DragBulkReceiveRegistry::maxEarlyBytesPerPeer;
    platform::LogCapture log;
    TwoHostsRig rig(false, heldFileBytes, "ferrovel-payload-held-main");
    ASSERT_TRUE(rig.link());
    const auto manifest = rig.captureOnA();
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(rig.hop(*manifest));
    rig.launch(*manifest);
    const auto runOnly = [](HostedMac& mac, const std::function<bool()>& predicate) {
        return testsupport::waitFor(
            [&] {
                mac.queues->runUntilIdle();
                return predicate();
            },
            std::chrono::milliseconds(30'000));
    };
    // B asks; from then on only A's main queue runs, so B's answer waits on B's.
    ASSERT_TRUE(runOnly(*rig.b, [&] { return !rig.b->records->sent.empty(); }));
    const auto registryB = rig.harness.b().manager->dragBulkRegistry();
    const char* overflow = "early bytes exceeded the pending buffer bound";
    // B's reading pauses at the bound, or (were the bytes kept in memory or dropped) A sends them all.
    const auto streamedAll = [&] {
        return !rig.a->records->sent.empty() && rig.a->session(gesture)->inflightTransfers.empty();
    };
    ASSERT_TRUE(runOnly(*rig.a, [&] { return registryB->isPaused(rig.a->id()) || streamedAll(); }))
        << "A's bytes never reached B's early bound";
    EXPECT_EQ(rig.a->records->sent, std::vector<std::string>{"representationBulk"});
    EXPECT_FALSE(streamedAll()) << "A's stream waits for B";
    EXPECT_FALSE(rig.pullsFinishedOnB());

    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pullsFinishedOnB(); })) << "the staged pull did not finish";
    const auto landed = rig.stagedFileOnB(*manifest);
    ASSERT_TRUE(landed) << ::testing::PrintToString(rig.b->events);
    EXPECT_EQ(fs::file_size(*landed), heldFileBytes);
    EXPECT_EQ(bulktest::sha256sum(*landed), bulktest::sha256sum(rig.sourceFile));
    EXPECT_FALSE(registryB->isPaused(rig.a->id()));
    EXPECT_FALSE(log.contains(overflow));
    EXPECT_TRUE(rig.b->events.empty()) << ::testing::PrintToString(rig.b->events);
}

TEST(DragPayloadHostTwoMacs, ALinkCutMidFileFailsTheGhostsPullLeavesNothingPartialAndEndsTheDrainUndelivered) {
    TwoHostsRig rig(true, fileBytes);
    ASSERT_TRUE(rig.link());
    // A's gesture owner cancels a gesture whose host it lost.
    rig.a->afterPeerLost = [&](const MachineID&) {
        rig.a->host->finishSource(gesture, DragGestureOutcome::Cancelled{DragCancelReason::peerLost});
    };
    const auto manifest = rig.captureOnA();
    ASSERT_TRUE(manifest);
    const uint64_t before = rig.forwarded();
    ASSERT_TRUE(rig.hopAndLaunch(*manifest));

    // A megabyte of the file has crossed: every relay stops, the pull is still open, the link is cut.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.forwarded() - before >= (1u << 20); }));
    {
        std::lock_guard lock(rig.relaysMutex);
        for (const auto& relay : rig.relays)
            relay->pause();
    }
    rig.pump();
    const auto* hosted = rig.b->session(gesture);
    ASSERT_TRUE(hosted);
    ASSERT_EQ(hosted->openedOwnRequests.size(), 1u);
    ASSERT_TRUE(hosted->finishedOwnRequests.empty()) << "the file crossed before the cut";
    {
        std::lock_guard lock(rig.relaysMutex);
        for (const auto& relay : rig.relays)
            relay->cutAll();
    }

    // B: the open pull fails, and with it the ghost's launch; its staging keeps no partial file.
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.b->events.empty(); }));
    EXPECT_EQ(rig.b->events, (std::vector<std::string>{"launchFailed peerLost"}));
    EXPECT_EQ(rig.b->ghosts[0]->calls.back(), "end");
    EXPECT_FALSE(rig.stagedFileOnB(*manifest));
    EXPECT_TRUE(rig.pumpUntil([&] {
        return filesUnder(rig.b->stagingHome()).empty() && filesUnder(rig.b->receiveFolder()).empty();
    })) << ::testing::PrintToString(filesUnder(rig.b->stagingHome()));

    // A: the lost peer ends the drain undelivered; the send's end finds its lease gone, and nothing stays.
    ASSERT_TRUE(rig.pumpUntil([&] {
        return rig.a->events.size() == 2 && rig.a->host->inflightWorkCount() == 0 && rig.a->session(gesture)->leases.empty();
    }));
    EXPECT_EQ(rig.a->events, (std::vector<std::string>{"captured", "drainFinished"}));
    EXPECT_TRUE(rig.a->session(gesture)->inflightTransfers.empty());
    EXPECT_TRUE(rig.a->session(gesture)->lostPeers.contains(rig.b->id()));
    EXPECT_FALSE(rig.a->vaultHolds(gesture));
    EXPECT_TRUE(fs::exists(rig.sourceFile));
    EXPECT_TRUE(rig.pumpUntil([&] { return filesUnder(rig.a->bulkRoot()).empty(); }));
    EXPECT_TRUE(rig.a->host->deadlineTokens().empty());
    EXPECT_TRUE(rig.b->host->deadlineTokens().empty());

    // Nothing holds either host once its Mac's stack goes: no closure it handed out kept it alive.
    const std::weak_ptr<DragPayloadHost> hostA = rig.a->host, hostB = rig.b->host;
    rig.harness.shutDown();
    rig.a.reset();
    rig.b.reset();
    EXPECT_TRUE(hostA.expired());
    EXPECT_TRUE(hostB.expired());
}

// The user cancels the drag's row on A while B pulls its file: A's send stops and tells B, B's pull
// ends without a file, and what B asks for the drag afterwards is refused.
TEST(DragPayloadHostTwoMacs, APullCancelledFromItsRowStopsTellsThePeerAndLeavesNoFile) {
    constexpr uint64_t cancelledFileBytes = 64u << 20;
    platform::LogCapture log;
    TwoHostsRig rig(true, cancelledFileBytes, "ferrovel-payload-cancelled", TwoHostsRig::Source::sparse);
    ASSERT_TRUE(rig.link());
    const auto manifest = rig.captureOnA();
    ASSERT_TRUE(manifest);
    const uint64_t before = rig.forwarded();
    ASSERT_TRUE(rig.hopAndLaunch(*manifest));
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.forwarded() - before >= (1u << 20); }));
    ASSERT_FALSE(rig.pullsFinishedOnB()) << "the file crossed before the cancel";
    ASSERT_EQ(rig.a->session(gesture)->inflightTransfers.size(), 1u);

    rig.a->host->cancelServing(gesture);
    EXPECT_TRUE(rig.a->session(gesture)->inflightTransfers.empty());
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pullsFinishedOnB() && rig.a->session(gesture)->leases.empty(); }));
    EXPECT_TRUE(log.contains("reason=cancelled by peer")) << "B's receive was not told";
    EXPECT_FALSE(rig.stagedFileOnB(*manifest));
    EXPECT_TRUE(rig.pumpUntil([&] {
        return filesUnder(rig.b->stagingHome()).empty() && filesUnder(rig.b->receiveFolder()).empty();
    })) << ::testing::PrintToString(filesUnder(rig.b->stagingHome()));
    // The link goes quiet well short of the file: nothing more of it is sent.
    uint64_t settled = rig.forwarded();
    ASSERT_TRUE(rig.pumpUntil(
        [&] {
            const uint64_t now = rig.forwarded();
            return std::exchange(settled, now) == now && rig.a->host->inflightWorkCount() == 0;
        },
        std::chrono::milliseconds(30'000)));
    EXPECT_LT(rig.forwarded() - before, cancelledFileBytes / 2);

    // B asks again for the drag's file: A refuses.
    const auto& film = manifest->items.at(0);
    const size_t answers = rig.a->records->sent.size();
    ASSERT_EQ(rig.b->transport->sendResult({DragHandoffRecord::RepresentationRequest{
                                               gesture, manifest->generation, DragProviderRequestID{9001},
                                               film.itemID, film.representations.at(0).id}},
                                           rig.a->id())
                  .kind,
              DragHandoffSendOutcome::Kind::sent);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.a->records->sent.size() > answers; }));
    EXPECT_EQ(rig.a->records->sent.back(), "representationFailed");
    EXPECT_TRUE(rig.a->session(gesture)->inflightTransfers.empty());
}

// The drag comes back to the Mac that holds its payload: A's own ghost asks A itself, and A's vault
// hands the dragged file over by its path, with no peer involved.
TEST(DragPayloadHostTwoMacs, AGhostOnThePayloadsOwnMacIsServedFromItsVaultFile) {
    TwoHostsRig rig(false, 1u << 20);
    const auto manifest = rig.captureOnA();
    ASSERT_TRUE(manifest);
    rig.a->host->launchGhost(gesture, 1, *manifest, Point{1, 300}, rig.a->id(), rig.b->id());
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pullsFinishedOn(*rig.a); }));
    const auto landed = rig.stagedFileOn(*rig.a, *manifest);
    ASSERT_TRUE(landed);
    EXPECT_NE(*landed, rig.sourceFile);
    EXPECT_EQ(bulktest::sha256sum(*landed), bulktest::sha256sum(rig.sourceFile));
    EXPECT_TRUE(rig.a->records->sent.empty()) << "nothing went to a peer";
    const auto* s = rig.a->session(gesture);
    EXPECT_TRUE(s->leases.empty());
    EXPECT_TRUE(rig.a->host->deadlineTokens().empty()) << "the local lease's provider deadline went with it";
    EXPECT_EQ(rig.a->host->inflightWorkCount(), 0u);
    EXPECT_EQ(rig.a->ghosts.at(0)->calls, (std::vector<std::string>{"prepare", "activate", "launch"}));
    EXPECT_EQ(rig.a->events, std::vector<std::string>{"captured"});
}

// A 256 MiB file over a link slowed so that it takes well over 4.5 s, asked for by a drop target on B
// the way the toolkit answers one (the ghost's mime data, read for "text/uri-list") right after the
// ghost's drag began. With nothing mounted the answer names the copy the ghost places in the drop's
// folder of the receive folder, and only once that copy is whole: the target takes it byte-exact at
// once, and since the answer came later than some targets wait, the user is told where that copy is.
// Or the answer leaves the file out, and then the user is told which file did not arrive and where its
// copy is, and the copy there is whole. Never an answer that hands over a short file, nor one that
// drops it without a word.
TEST(DragPayloadHostTwoMacs, A256MiBFileOverASlowLinkReachesTheDropTargetWholeOrItsCopyIsReported) {
    // What B's progress center ends its drop with; it may still end one while the rig goes.
    std::vector<CrossedDropEnd> notices;
    TwoHostsRig rig(true, slowRelayFileBytes, "ferrovel-payload-slow-link", TwoHostsRig::Source::sparse);
    ASSERT_TRUE(rig.link());
    // 64 KiB every 2 ms each way at most: the file needs 8.4 s at the very least.
    {
        std::lock_guard lock(rig.relaysMutex);
        for (const auto& relay : rig.relays)
            relay->setChunk(64 * 1024, std::chrono::milliseconds(2));
    }
    rig.b->center->onEnded = [&](const CrossedDropEnd& end) { notices.push_back(end); };

    // B's ghost is the real one over recording on-screen pieces: the panel keeps the drag it is asked
    // to begin, the hit test finds the panel, and its waits turn both Macs in real time.
    auto drive = std::make_shared<RealTimeMacs>(rig);
    const auto panels = std::make_shared<ghostproxyrig::RecordingPanelMaker>();
    const auto hitTester = std::make_shared<ghostproxyrig::ScriptedHitTester>(rig.b->queues->clock());
    hitTester->answer = panels->panel->number;
    const auto pressPoster = std::make_shared<PanelPressDelivery>(rig.b->queues->mainQueue(), panels);
    GhostDragProxy::Parts shared;
    shared.iconRenderer = std::make_shared<ghostproxyrig::RecordingIcons>();
    shared.inputPoster = std::make_shared<ghostproxyrig::RecordingInputPoster>();
    shared.pressPoster = pressPoster;
    shared.hitTester = hitTester;
    shared.landingSite = std::make_shared<ghostproxyrig::FixedLanding>();
    shared.panels = panels;
    shared.stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    shared.dragPasteboard = std::make_shared<platform::SimulatedDragSelection>();
    shared.queues = rig.b->queues;
    shared.mainDisplayHeight = [] { return 1080.0; };
    shared.waiter = std::make_shared<RunLoopDragDeferredValueWaiter>(RunLoopDragDeferredValueWaiter::Parts{
        rig.b->queues->clock(), [] { return true; },
        [weak = std::weak_ptr<RealTimeMacs>(drive)](uint64_t nanos) {
            if (const auto live = weak.lock())
                live->slice(nanos);
            return true;
        },
        [](uint64_t) {}});
    shared.files = rig.b->files;
    shared.processRunner = rig.b->runner;
    shared.valuePromiseQueue = ValueFilePromiseDelegate::makeSharedQueue();
    shared.onFileNotDelivered = fileNotDeliveredNotice(rig.b->center);
    shared.onFileAnsweredLate = fileAnsweredLateNotice(rig.b->center);
    const auto ghosts = std::make_shared<std::vector<std::shared_ptr<GhostDragProxy>>>();
    rig.b->makeGhost = [maker = ghostDragProxyMaker(std::move(shared)), ghosts](GhostDragProxyRequest request) {
        auto ghost = std::dynamic_pointer_cast<GhostDragProxy>(maker(std::move(request)));
        ghosts->push_back(ghost);
        return ghost;
    };

    const auto manifest = rig.captureOnA();
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(rig.hop(*manifest));
    rig.launch(*manifest);
    // The ghost presses into its panel; the press arrives and its drag begins.
    ASSERT_TRUE(drive->pumpUntil([&] { return !panels->panel->requests.empty(); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(rig.b->events);
    ASSERT_EQ(ghosts->size(), 1u);
    EXPECT_EQ(pressPoster->presses, 1);
    ASSERT_EQ(panels->panel->requests.size(), 1u);
    const auto offer = panels->panel->requests.back().offer;
    ASSERT_TRUE(offer);

    const auto& film = manifest->items.at(0);
    const DragRepresentationKey filmKey{rig.gesture, film.itemID, film.representations.at(0).id};
    const auto materialization = rig.b->factory->materializations()->materialization(filmKey);
    ASSERT_TRUE(materialization);
    const auto arrived = [&] { return materialization->watermark()->snapshot().durable; };
    // Three quarters of it still to come: 6 s at the very least.
    ASSERT_LT(arrived(), slowRelayFileBytes / 4) << "the file was mostly there before the target asked";

    // The target asks and, as soon as it has the answer, copies every file it names.
    const fs::path taken = rig.temporary.path() / "target";
    fs::create_directories(taken);
    GhostMimeData mime(offer);
    ASSERT_TRUE(mime.hasFormat("text/uri-list"));
    const auto asked = std::chrono::steady_clock::now();
    const QByteArray list = mime.data("text/uri-list");
    const auto waited = std::chrono::steady_clock::now() - asked;
    const auto listed = slowRelayListedFiles(list);
    std::vector<uint64_t> sizesWhenAnswered;
    for (const auto& file : listed) {
        std::error_code error;
        sizesWhenAnswered.push_back(fs::file_size(file, error));
        fs::copy_file(file, taken / file.filename(), error);
    }
    const std::string sourceDigest = bulktest::sha256sum(rig.sourceFile);

    if (!listed.empty()) {
        // It landed: the one file, whole when the target read it, byte for byte A's.
        ASSERT_EQ(listed.size(), 1u) << list.toStdString();
        EXPECT_GT(waited, std::chrono::milliseconds(4500)) << "the link was not slow enough to test the wait";
        EXPECT_EQ(sizesWhenAnswered.front(), slowRelayFileBytes) << listed.front();
        ASSERT_TRUE(fs::exists(taken / listed.front().filename())) << "the target found no " << listed.front();
        EXPECT_EQ(bulktest::sha256sum(taken / listed.front().filename()), sourceDigest);
        EXPECT_EQ(listed.front().filename(), rig.sourceFile.filename());
        // A target less patient than this one took nothing: the user is told where the copy is.
        ASSERT_TRUE(drive->pumpUntil([&] { return !notices.empty(); }, std::chrono::seconds(5)));
        ASSERT_EQ(notices.size(), 1u) << said(notices);
        const std::string& said = notices.front().reason.text;
        EXPECT_NE(said.find(rig.sourceFile.filename().string()), std::string::npos) << said;
        EXPECT_NE(said.find("its copy is in " + listed.front().parent_path().string()), std::string::npos) << said;
    } else {
        // It was left out: the user is told which file and where its copy is, and the copy there is whole.
        ASSERT_TRUE(drive->pumpUntil([&] { return !notices.empty(); }, std::chrono::seconds(60)))
            << "the file was left out of the drop without a word";
        ASSERT_EQ(notices.size(), 1u) << said(notices);
        const std::string& said = notices.front().reason.text;
        EXPECT_NE(said.find(rig.sourceFile.filename().string()), std::string::npos) << said;
        const fs::path folder = rig.b->receiveFolder() / dragSessionHex(rig.gesture);
        EXPECT_NE(said.find("Its copy is in " + folder.string()), std::string::npos) << said;
        ASSERT_TRUE(fs::exists(folder / rig.sourceFile.filename()));
        EXPECT_EQ(bulktest::sha256sum(folder / rig.sourceFile.filename()), sourceDigest);
        EXPECT_TRUE(rig.traced("left out of the drop"));
    }
}

}  // namespace
