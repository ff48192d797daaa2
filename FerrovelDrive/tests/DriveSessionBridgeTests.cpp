/*
 * Exercises DriveSessionBridge through a recording port, hand-advanced timer queues and a serving
 * executor that runs jobs only when told. Tests attach peers with peerDriveChannelReady, push
 * incoming messages in with port->deliver, and read what went out from port->sentTo. A request
 * served from a share is answered only once executor->runAll() has run, so a test can change the
 * attachment between a request and its answer. Client requests made on a peer's multiplexer end
 * through a callback, which writes an outcome the test then inspects.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDrive/Session/DriveSessionBridge.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDrive/tests/RecordingDrivePort.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using testing::ManualServingExecutor;
using testing::RecordingPort;

const UUID bridgeShareA = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000001");
using ferrovel::nanoseconds::second;

// The bridge gets its clock from the same queue factory that tests advance, so request deadlines
// follow simulated time. It is declared last and therefore released first, while the port,
// executor and queues still exist.
struct BridgeRig {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<ManualServingExecutor> executor = std::make_shared<ManualServingExecutor>();
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    std::shared_ptr<DriveSessionBridge> bridge;

    explicit BridgeRig(const std::string& self) {
        bridge = DriveSessionBridge::make(port, {self, "Mac " + self}, std::nullopt,
                                          {queues, queues->clock(), executor});
    }
    // StoppingDetachesEveryPeer has already stopped its bridge when this runs, so stop() has to
    // accept a second call.
    ~BridgeRig() { bridge->stop(); }
    // Not part of construction: a rig that skips this call serves no shares, and its manifest
    // lists none. The store starts empty, which is enough because these tests only look at the
    // share list.
    void serveOneShare() {
        bridge->configureServing(
            {{bridgeShareA, "Alpha", false, std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty)}});
    }
    // Picks manifests out of everything sent to the peer and keeps their sending order, so back()
    // is the newest one. The filter matters because manifest requests go to the same peer.
    std::vector<DriveManifest> manifestsTo(const std::string& peer) const {
        std::vector<DriveManifest> out;
        for (const auto& message : port->sentTo(peer))
            if (const auto* manifest = message.as<DriveManifest>())
                out.push_back(*manifest);
        return out;
    }
    size_t manifestRequestsTo(const std::string& peer) const {
        size_t n = 0;
        // The comparison yields a bool that adds 1 for a manifest request and 0 for any other
        // message.
        for (const auto& message : port->sentTo(peer))
            n += message.as<DriveManifestRequest>() != nullptr;
        return n;
    }
};

TEST(DriveSessionBridge, GivesThePairOppositeDirectionBits) {
    BridgeRig a("mac-A");
    BridgeRig b("mac-B");
    // The two ends must be attached with opposite flags. The flag becomes the top bit of the
    // operation IDs that end mints, so IDs from the two ends of one connection can't collide.
    a.bridge->peerDriveChannelReady("mac-B", false);
    b.bridge->peerDriveChannelReady("mac-A", true);
    // Shifting right by 63 leaves only the top bit: 0 for the end attached with false, 1 for the
    // end attached with true.
    EXPECT_EQ(a.bridge->clientMultiplexer("mac-B")->mintOperationID().rawValue >> 63, 0u);
    EXPECT_EQ(b.bridge->clientMultiplexer("mac-A")->mintOperationID().rawValue >> 63, 1u);
    // Only the end attached with true asks for a manifest when it attaches. That is why later
    // tests, which attach with false, start with no request on record.
    EXPECT_EQ(a.manifestRequestsTo("mac-B"), 0u);
    EXPECT_EQ(b.manifestRequestsTo("mac-A"), 1u);
}

TEST(DriveSessionBridge, ASecondAttachFailsOldRequestsAndDropsTheOldAdaptersReplies) {
    BridgeRig rig("mac-S");
    rig.serveOneShare();
    rig.bridge->peerDriveChannelReady("mac-P", false);
    const auto oldMux = rig.bridge->clientMultiplexer("mac-P");
    std::optional<DriveMultiplexer::Outcome> outcome;
    // This request is left unanswered on purpose, so it is still pending when the peer attaches
    // again.
    oldMux->request(DriveMessage(DriveStatRequest{oldMux->mintOperationID(), bridgeShareA, 1}), false,
                    [&](DriveMultiplexer::Outcome o) { outcome = std::move(o); });
    ASSERT_TRUE(rig.port->deliver("mac-P", DriveMessage(DriveManifestRequest{0})));
    // An ID with the top bit set is what a peer on the other end would mint, since this end was
    // attached with false.
    ASSERT_TRUE(rig.port->deliver(
        "mac-P", DriveMessage(DriveStatRequest{DriveOperationID{1ull << 63}, bridgeShareA, 1})));

    testsupport::TraceCapture trace;
    // Attaching a peer that is already attached replaces its multiplexer. The pending request
    // fails as offline inside this call, without the executor or the clock moving.
    rig.bridge->peerDriveChannelReady("mac-P", false);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(std::holds_alternative<DriveMultiplexer::Error>(*outcome));
    EXPECT_EQ(std::get<DriveMultiplexer::Error>(*outcome), DriveMultiplexer::Error::offline);
    EXPECT_NE(rig.bridge->clientMultiplexer("mac-P"), oldMux);

    // Clearing first makes the next check cover only what the old jobs send.
    rig.port->clear();
    rig.executor->runAll();  // the old adapter's manifest and stat answer only now
    EXPECT_TRUE(rig.port->sentTo("mac-P").empty());
    // The first attachment had epoch 1 and this one has epoch 2. The queued job still carries 1,
    // so its reply is dropped at the moment of sending.
    EXPECT_TRUE(trace.has("drive: serve manifest → peer=mac-P DROPPED — epoch 1 is not the live 2"));

    // The new attachment serves, through the epoch check.
    ASSERT_TRUE(rig.port->deliver("mac-P", DriveMessage(DriveManifestRequest{0})));
    rig.executor->runAll();
    ASSERT_EQ(rig.manifestsTo("mac-P").size(), 1u);
    EXPECT_EQ(rig.manifestsTo("mac-P").front().shares.size(), 1u);
    // The generation is still 1: attaching again starts a new epoch but does not count as a change
    // of shares.
    EXPECT_TRUE(trace.has("drive: serve manifest → peer=mac-P gen=1 shares=1 [Alpha]"));
}

TEST(DriveSessionBridge, AMacServingNothingAnswersOnlyManifestRequests) {
    BridgeRig rig("mac-S");
    rig.bridge->peerDriveChannelReady("mac-P", false);
    testsupport::TraceCapture trace;
    ASSERT_TRUE(rig.port->deliver("mac-P", DriveMessage(DriveManifestRequest{0})));
    ASSERT_TRUE(rig.port->deliver(
        "mac-P", DriveMessage(DriveStatRequest{DriveOperationID{1ull << 63}, bridgeShareA, 1})));
    rig.executor->runAll();
    const auto sent = rig.port->sentTo("mac-P");
    // Two messages came in and one goes out: without a served share the stat request gets no reply
    // at all, not even an error.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front(), DriveMessage(DriveManifest{1, "Mac mac-S", {}}));
    EXPECT_TRUE(
        trace.has("drive: serve manifest → peer=mac-P gen=1 shares=0 — this Mac is sharing nothing, "
                  "answering so the peer stops retrying"));
}

TEST(DriveSessionBridge, AChangeOfSharesPushesANewGenerationBothWays) {
    BridgeRig rig("mac-S");
    rig.serveOneShare();
    rig.bridge->peerDriveChannelReady("mac-P", false);
    // Each change raises the generation by one, from 1 to 2 here. An attached peer is sent the new
    // manifest and is also asked for its own.
    rig.bridge->servingSharesDidChange();
    rig.executor->runAll();
    ASSERT_EQ(rig.manifestsTo("mac-P").size(), 1u);
    EXPECT_EQ(rig.manifestsTo("mac-P").back().generation, 2u);
    EXPECT_EQ(rig.manifestsTo("mac-P").back().shares.size(), 1u);
    EXPECT_EQ(rig.manifestRequestsTo("mac-P"), 1u);

    rig.bridge->configureServing({});
    rig.bridge->servingSharesDidChange();
    // The executor is not run here: with no shares left, the manifest is sent within the call
    // itself.
    ASSERT_EQ(rig.manifestsTo("mac-P").size(), 2u);
    EXPECT_EQ(rig.manifestsTo("mac-P").back(), (DriveManifest{3, "Mac mac-S", {}}));
    EXPECT_EQ(rig.manifestRequestsTo("mac-P"), 2u);
    // With no peer attached only the generation moves.
    rig.bridge->peerDriveChannelLost("mac-P");
    rig.port->clear();
    rig.bridge->servingSharesDidChange();
    EXPECT_TRUE(rig.port->sentTo("mac-P").empty());
}

TEST(DriveSessionBridge, ReapsDeadlinesWhileAnyPeerIsAttached) {
    BridgeRig rig("mac-S");
    EXPECT_FALSE(rig.bridge->isReaperTicking());
    rig.bridge->peerDriveChannelReady("mac-P", false);
    // Two peers are attached so that the test can show the reaper outliving the loss of the first
    // one.
    rig.bridge->peerDriveChannelReady("mac-Q", false);
    EXPECT_TRUE(rig.bridge->isReaperTicking());

    const auto mux = rig.bridge->clientMultiplexer("mac-P");
    std::optional<DriveMultiplexer::Outcome> outcome;
    mux->request(DriveMessage(DriveStatRequest{mux->mintOperationID(), bridgeShareA, 1}), false,
                 [&](DriveMultiplexer::Outcome o) { outcome = std::move(o); });
    // One nanosecond short of ten seconds. Expired requests are collected on a tick, so the
    // following advance of one whole tick is sure to pass both the deadline and a tick.
    rig.queues->advance(10 * second - 1);
    EXPECT_FALSE(outcome.has_value()) << "not before the 10 s deadline";
    rig.queues->advance(DriveDeadlineReaper::tickNanos);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<DriveMultiplexer::Error>(*outcome), DriveMultiplexer::Error::timedOut);

    rig.bridge->peerDriveChannelLost("mac-P");
    EXPECT_EQ(rig.bridge->clientMultiplexer("mac-P"), nullptr);
    EXPECT_FALSE(rig.port->deliver("mac-P", DriveMessage(DriveManifestRequest{0}))) << "handler removed";
    EXPECT_TRUE(rig.bridge->isReaperTicking());
    rig.bridge->peerDriveChannelLost("mac-Q");
    // The last peer is gone, so ticking ends and no timer may stay scheduled on the queues.
    EXPECT_FALSE(rig.bridge->isReaperTicking());
    EXPECT_FALSE(rig.queues->nextDeadlineNanos().has_value());
}

TEST(DriveSessionBridge, HandsManifestsToTheHandlerAndRepliesToTheMultiplexer) {
    BridgeRig rig("mac-S");
    std::vector<std::pair<std::string, DriveManifest>> seen;
    rig.bridge->setManifestHandler(
        [&](const std::string& peer, const DriveManifest& manifest) { seen.emplace_back(peer, manifest); });
    rig.bridge->peerDriveChannelReady("mac-P", false);
    const DriveManifest manifest{4, "Mac P", {}};
    ASSERT_TRUE(rig.port->deliver("mac-P", DriveMessage(manifest)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), (std::pair<std::string, DriveManifest>{"mac-P", manifest}));

    const auto mux = rig.bridge->clientMultiplexer("mac-P");
    std::optional<DriveMultiplexer::Outcome> outcome;
    const DriveOperationID id = mux->mintOperationID();
    mux->request(DriveMessage(DriveStatRequest{id, bridgeShareA, 1}), false,
                 [&](DriveMultiplexer::Outcome o) { outcome = std::move(o); });
    // The stat request is the only message sent, because attaching with false asks for nothing.
    ASSERT_EQ(rig.port->sentTo("mac-P").size(), 1u);
    // The result repeats the request's operation ID, which ties it to the waiting callback. A
    // success arrives as a DriveMessage, a failure as a DriveMultiplexer::Error.
    ASSERT_TRUE(rig.port->deliver("mac-P", DriveMessage(DriveStatResult{id, bridgeShareA, {}})));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<DriveMessage>(*outcome));
}

TEST(DriveSessionBridge, StoppingDetachesEveryPeer) {
    BridgeRig rig("mac-S");
    rig.bridge->peerDriveChannelReady("mac-P", false);
    const auto mux = rig.bridge->clientMultiplexer("mac-P");
    std::optional<DriveMultiplexer::Outcome> outcome;
    mux->request(DriveMessage(DriveStatRequest{mux->mintOperationID(), bridgeShareA, 1}), false,
                 [&](DriveMultiplexer::Outcome o) { outcome = std::move(o); });
    // Stopping ends the ticks that would time this request out, so stop() has to fail it itself or
    // its callback would never run.
    rig.bridge->stop();
    ASSERT_TRUE(outcome.has_value()) << "no tick is left to reap it";
    EXPECT_EQ(std::get<DriveMultiplexer::Error>(*outcome), DriveMultiplexer::Error::offline);
    EXPECT_EQ(rig.bridge->clientMultiplexer("mac-P"), nullptr);
    EXPECT_FALSE(rig.bridge->isReaperTicking());
    EXPECT_FALSE(rig.port->deliver("mac-P", DriveMessage(DriveManifestRequest{0})));
    // Attaching after a stop must not bring the timer back.
    rig.bridge->peerDriveChannelReady("mac-P", false);
    EXPECT_FALSE(rig.bridge->isReaperTicking()) << "a stopped reaper starts no timer";
}

}  // namespace
}  // namespace ferrovel
