// Two payload hosts over two session managers on loopback TLS: a captured file and value served from
// Mac A's vault to Mac B's ghost, and the link cut in the middle of the file.
#include <gtest/gtest.h>

#include "FerrovelApp/tests/DragPayloadTwoMacsRig.h"

using namespace ferrovel;
using namespace ferrovel::payload_two_macs;
namespace rigs = ferrovel::representation_rigs;

namespace {

const DragSessionID gesture = firstGesture;
constexpr uint64_t fileBytes = 5u << 20;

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

}  // namespace
