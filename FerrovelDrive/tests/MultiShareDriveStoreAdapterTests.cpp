#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelDrive/Client/DefaultDriveCapacity.h"
#include "FerrovelDrive/Serving/MultiShareDriveStoreAdapter.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using testing::HookedDriveStore;
using testing::ManualServingExecutor;
using testing::RecordedReplies;

const UUID shareA = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000001");
const UUID shareB = *UUID::parse("BBBBBBBB-0000-4000-8000-000000000002");
const UUID shareC = *UUID::parse("CCCCCCCC-0000-4000-8000-000000000003");
using ferrovel::nanoseconds::second;

// Fixes every figure but the write limit, so an expectation such as totalBytes 1000 shows that the
// capacity came from the store's hook and not from the default capacity.
DriveCapacity capacityOf(uint32_t maximumWriteBytes) {
    return DriveCapacity{1000, 500, 40, 20, 1'048'576, maximumWriteBytes};
}

// Shares over watched in-memory stores, on a manual clock and an executor run by hand.
struct Rig {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<ManualServingExecutor> executor = std::make_shared<ManualServingExecutor>();
    RecordedReplies replies;
    std::vector<std::shared_ptr<HookedDriveStore>> stores;
    std::shared_ptr<MultiShareDriveStoreAdapter> adapter;

    std::shared_ptr<HookedDriveStore> store(uint32_t maximumWriteBytes = 1'048'576) {
        auto hooked =
            std::make_shared<HookedDriveStore>(std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty));
        // The limit is captured by value because the hook runs long after this call has returned.
        // A test may replace the hook until the gathering runs, as the failing share does.
        hooked->capacityHook = [maximumWriteBytes] { return capacityOf(maximumWriteBytes); };
        stores.push_back(hooked);
        return hooked;
    }
    // Call this before using adapter, which is null until then.
    void make(std::vector<MultiShareDriveStoreAdapter::Share> shares) {
        adapter = MultiShareDriveStoreAdapter::make(
            std::move(shares), "Studio Mac", MultiShareDriveStoreAdapter::defaultAggregationDeadlineNanos,
            DriveServingEnvironment{executor, queues.makeQueue("drive.serving"), queues.clock()},
            replies.sink());
    }
    // Copies the manifests out of the replies, so one taken from here stays valid after
    // replies.clear(). Replies of other kinds are passed over.
    std::vector<DriveManifest> manifests() const {
        std::vector<DriveManifest> out;
        for (const auto& message : replies.all())
            if (const auto* manifest = message.as<DriveManifest>())
                out.push_back(*manifest);
        return out;
    }
    std::vector<std::string> names(const DriveManifest& manifest) const {
        std::vector<std::string> out;
        for (const auto& share : manifest.shares)
            out.push_back(share.displayName);
        return out;
    }
};

TEST(MultiShareDriveStoreAdapter, AnswersOnlyAnOlderGenerationWithTheFullManifest) {
    Rig rig;
    rig.make({{shareB, "Beta", false, rig.store()}, {shareA, "Alpha", true, rig.store(4'000'000)}});
    // The adapter starts at generation 1, so a peer holding 1 is up to date and one holding 2 is
    // ahead. Both get generation 1 with an empty share list, without the executor having run.
    for (const uint64_t held : {uint64_t{1}, uint64_t{2}}) {
        rig.adapter->handle(DriveMessage(DriveManifestRequest{held}), "peer");
        ASSERT_EQ(rig.manifests().size(), 1u) << "answered at once for generation " << held;
        EXPECT_EQ(rig.manifests().back(), (DriveManifest{1, "Studio Mac", {}}));
        rig.replies.clear();
    }
    // Generation 0 is older than 1, which is what makes the adapter gather capacities. Nothing is
    // sent until runAll lets that work happen.
    rig.adapter->handle(DriveMessage(DriveManifestRequest{0}), "peer");
    EXPECT_TRUE(rig.manifests().empty()) << "capacities are gathered off the caller's thread";
    rig.executor->runAll();
    ASSERT_EQ(rig.manifests().size(), 1u);
    const DriveManifest manifest = rig.manifests().front();
    EXPECT_EQ(manifest.generation, 1u);
    EXPECT_EQ(rig.names(manifest), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_TRUE(manifest.shares[0].readOnly);
    // Alpha's store reports 4,000,000 and the manifest says 1,048,576.
    EXPECT_EQ(manifest.shares[0].capacity.maximumWriteBytes, 1'048'576u) << "capped at the adapter's limit";
    EXPECT_EQ(manifest.shares[0].capacity.maximumReadBytes, 1'048'576u);
    EXPECT_EQ(manifest.shares[0].capacity.totalBytes, 1000u);

    rig.queues.advance(10 * second);
    EXPECT_EQ(rig.manifests().size(), 1u) << "the deadline finds the manifest sent";
    // The adopted number replaces the starting 1, so the next full manifest carries 7.
    rig.adapter->adoptGeneration(7);
    rig.adapter->handle(DriveMessage(DriveManifestRequest{0}), "peer");
    rig.executor->runAll();
    EXPECT_EQ(rig.manifests().back().generation, 7u);
}

TEST(MultiShareDriveStoreAdapter, LeavesOutAShareWhoseCapacityFailsAndStandsInForASilentOne) {
    Rig rig;
    auto failing = rig.store();
    // A store that throws has still answered. Its share is dropped from the manifest and the
    // deadline plays no part, hence no aggregation trace below.
    failing->capacityHook = []() -> DriveCapacity { throw DriveStoreError(DriveStoreError::Kind::offline); };
    rig.make({{shareC, "Gamma", false, rig.store()},
              {shareB, "Beta", false, failing},
              {shareA, "Alpha", false, rig.store()}});
    testsupport::TraceCapture trace;
    rig.adapter->handle(DriveMessage(DriveManifestRequest{0}), "peer");
    rig.executor->runAll();
    ASSERT_EQ(rig.manifests().size(), 1u);
    EXPECT_EQ(rig.names(rig.manifests().front()), (std::vector<std::string>{"Alpha", "Gamma"}));
    EXPECT_FALSE(trace.has("manifest aggregation"));

    // A gathering that never gets to run: every share stands by once the deadline passes, not before.
    rig.replies.clear();
    rig.adapter->handle(DriveMessage(DriveManifestRequest{0}), "peer");
    // One nanosecond short of the 3 second deadline nothing may be sent; the next advance(1) lands
    // exactly on it.
    rig.queues.advance(3 * second - 1);
    EXPECT_TRUE(rig.manifests().empty());
    rig.queues.advance(1);
    ASSERT_EQ(rig.manifests().size(), 1u);
    const DriveManifest manifest = rig.manifests().front();
    // Beta is listed this time: its hook has not run, so it counts as silent and not as failed.
    EXPECT_EQ(rig.names(manifest), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    for (const auto& share : manifest.shares) {
        EXPECT_TRUE(share.readOnly);
        EXPECT_EQ(share.capacity.maximumWriteBytes, 0u);
        EXPECT_EQ(share.capacity.totalBytes, defaultDriveCapacity().totalBytes);
        EXPECT_EQ(share.capacity.totalFiles, 1'000'000u);
    }
    EXPECT_TRUE(
        trace.has("drive: manifest aggregation hit its 3.0 seconds deadline — answering with 3 share(s); "
                  "never heard back from [Alpha, Beta, Gamma]"));
    rig.executor->runAll();  // the gathering finishes late
    EXPECT_EQ(rig.manifests().size(), 1u) << "one manifest only";
}

TEST(MultiShareDriveStoreAdapter, RoutesByShareAndAnswersUnknownShares) {
    Rig rig;
    rig.make({{shareA, "Alpha", false, rig.store()}});
    // No share has this id, so the error comes back without the executor being run.
    rig.adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{5}, shareB, 1}), "peer");
    ASSERT_EQ(rig.replies.forID(5).size(), 1u);
    EXPECT_EQ(
        rig.replies.forID(5).front(),
        DriveMessage(DriveError{DriveOperationID{5}, DriveRPCErrorCode::shareNotFound, "share not found"}));
    rig.adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{6}, shareA, 1}), "peer");
    rig.executor->runAll();
    ASSERT_EQ(rig.replies.forID(6).size(), 1u);
    EXPECT_TRUE(rig.replies.forID(6).front().as<DriveStatResult>());
    // A result is a reply and not a request. It gets no answer, so the count stays at the two
    // replies for operations 5 and 6.
    rig.adapter->handle(DriveMessage(DriveStatResult{DriveOperationID{7}, shareA, {}}), "peer");
    EXPECT_EQ(rig.replies.count(), 2u);

    // With no shares at all, the same unknown-share request that got an error above gets nothing.
    Rig empty;
    empty.make({});
    empty.adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{5}, shareB, 1}), "peer");
    EXPECT_EQ(empty.replies.count(), 0u) << "a Mac that serves nothing stays silent";
    testsupport::TraceCapture trace;
    empty.adapter->handle(DriveMessage(DriveManifestRequest{0}), "peer");
    ASSERT_EQ(empty.manifests().size(), 1u) << "answered without waiting";
    EXPECT_TRUE(empty.manifests().front().shares.empty());
    EXPECT_FALSE(trace.has("manifest aggregation"));
}

TEST(MultiShareDriveStoreAdapter, SendsTheFirst32SharesOfALongerList) {
    Rig rig;
    std::vector<MultiShareDriveStoreAdapter::Share> shares;
    // Ids and names count down from 40 to 1, so the order the shares are passed in cannot be the
    // order expected below.
    for (int i = 0; i < 40; ++i) {
        UUID id;
        id.bytes[0] = static_cast<uint8_t>(40 - i);
        shares.push_back({id, "S" + std::to_string(40 - i), false, rig.store()});
    }
    rig.make(shares);
    testsupport::TraceCapture trace;
    rig.adapter->handle(DriveMessage(DriveManifestRequest{0}), "peer");
    rig.executor->runAll();
    ASSERT_EQ(rig.manifests().size(), 1u);
    const DriveManifest manifest = rig.manifests().front();
    ASSERT_EQ(manifest.shares.size(), 32u);
    EXPECT_EQ(manifest.shares.front().displayName, "S1");
    // S32 in last place shows ordering by id: sorting the names as plain text (S1, S10, S11 and so
    // on) would put S38 there.
    EXPECT_EQ(manifest.shares.back().displayName, "S32");
    // The cut list must also survive a round trip through the wire format unchanged.
    EXPECT_EQ(DriveMessage::decode(DriveMessage(manifest).encode()), DriveMessage(manifest));
    EXPECT_TRUE(trace.has("serve manifest lists 40 shares; sending the first 32"));
}

}  // namespace
}  // namespace ferrovel
