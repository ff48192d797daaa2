// The serving side's handle budget against real descriptors: a peer opening files across several
// shares of real folders, with the soft descriptor limit lowered as a session's default would be.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelDrive/Serving/DriveHandleBudget.h"
#include "FerrovelDrive/Serving/MultiShareDriveStoreAdapter.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

// Lowers the soft descriptor limit for one test and puts it back.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit low = saved_;
        low.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// Four shares of real folders, one file in each, for the peers of one serving side.
struct BudgetRig {
    explicit BudgetRig(std::shared_ptr<DriveHandleBudget> sharedBudget) : budget(std::move(sharedBudget)) {
        for (int i = 0; i < 4; ++i) {
            folders.push_back(std::make_unique<testing::ServedFolder>());
            auto store = folders.back()->makeStore();
            shareIDs.push_back(UUID::random());
            files.push_back(testing::makeFile(*store, store->root(), "f.txt", "hello").id.rawValue);
            shares.push_back({shareIDs.back(), "Share " + std::to_string(i), false, store});
        }
    }
    // The serving adapter of one peer's session, as the bridge makes one per peer.
    std::shared_ptr<MultiShareDriveStoreAdapter> adapterFor() {
        return MultiShareDriveStoreAdapter::make(
            shares, "Studio Mac", MultiShareDriveStoreAdapter::defaultAggregationDeadlineNanos,
            DriveServingEnvironment{executor, queues.makeQueue("drive.serving"), queues.clock(), budget},
            replies.sink());
    }
    DriveMessage ask(MultiShareDriveStoreAdapter& adapter, DriveMessage message, const std::string& peer) {
        const uint64_t id = message.operationID()->rawValue;
        adapter.handle(message, peer);
        executor->runAll();
        const auto answers = replies.forID(id);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? DriveMessage(DriveError{}) : answers.front();
    }
    // Opens share i's file; true when a handle came back.
    bool openIn(MultiShareDriveStoreAdapter& adapter, size_t i, const std::string& peer) {
        const DriveMessage reply =
            ask(adapter, DriveMessage(DriveOpenRequest{DriveOperationID{nextID++}, shareIDs[i], files[i], 1}),
                peer);
        if (reply.as<DriveOpenResult>())
            return true;
        const auto* error = reply.as<DriveError>();
        EXPECT_TRUE(error && error->code == DriveRPCErrorCode::tooManyHandles) << "tag " << int(reply.tag());
        return false;
    }
    bool lists(MultiShareDriveStoreAdapter& adapter, size_t i, const std::string& peer) {
        const DriveMessage reply = ask(
            adapter, DriveMessage(DriveEnumerateRequest{DriveOperationID{nextID++}, shareIDs[i], 1, 0, 100}),
            peer);
        return reply.as<DriveEnumerateResult>() != nullptr;
    }

    std::shared_ptr<DriveHandleBudget> budget;
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<testing::ManualServingExecutor> executor =
        std::make_shared<testing::ManualServingExecutor>();
    testing::RecordedReplies replies;
    std::vector<std::unique_ptr<testing::ServedFolder>> folders;
    std::vector<UUID> shareIDs;
    std::vector<uint64_t> files;
    std::vector<MultiShareDriveStoreAdapter::Share> shares;
    uint64_t nextID = 1;
};

// Opens across the four shares in turn until `attempts`; the number that got a handle.
int openAcrossShares(BudgetRig& rig, MultiShareDriveStoreAdapter& adapter, const std::string& peer,
                     int attempts) {
    int opened = 0;
    for (int i = 0; i < attempts; ++i)
        opened += rig.openIn(adapter, static_cast<size_t>(i) % rig.shares.size(), peer) ? 1 : 0;
    return opened;
}

// What one peer could do before: 256 handles on each share, 1,013 in all against a soft limit of
// 1,024, after which the process had no descriptor left. Now it stops at its budget, its listings
// still work, and the process still opens sockets; and where the serving side's budget is small, one
// peer takes no more than half of it, so the next peer still opens files.
TEST(DriveHandleBudget, APeerAcrossSharesStopsAtItsBudgetAndTheProcessKeepsItsDescriptors) {
    LoweredDescriptorLimit limit(1024);
    struct Case {
        const char* what;
        int64_t total;
        int peerA, peerB;  // handles each gets of 300 attempts
    };
    const Case cases[] = {
        {"the serving side's quarter of 1,024", DriveHandleBudget::servingShare(1024), 128, 128},
        {"the peer's own 256 across shares", 100'000, 256, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BudgetRig rig(std::make_shared<DriveHandleBudget>(DriveHandleBudget::defaultPerPeer, c.total));
        auto peerA = rig.adapterFor();
        auto peerB = rig.adapterFor();
        EXPECT_EQ(openAcrossShares(rig, *peerA, "peer-A", 300), c.peerA);
        EXPECT_EQ(openAcrossShares(rig, *peerB, "peer-B", 300), c.peerB);
        for (size_t i = 0; i < rig.shares.size(); ++i)
            EXPECT_TRUE(rig.lists(*peerA, i, "peer-A"));
        // A new session's sockets still get descriptors.
        std::vector<int> sockets;
        for (int i = 0; i < 200; ++i)
            sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        for (int fd : sockets) {
            EXPECT_GE(fd, 0);
            if (fd >= 0)
                ::close(fd);
        }
        // A session that ends gives its handles back once they are closed.
        peerA->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
        rig.executor->runAll();
        EXPECT_EQ(rig.budget->heldBy("peer-A"), 0);
        EXPECT_EQ(rig.budget->held(), c.peerB);
        auto again = rig.adapterFor();
        EXPECT_TRUE(rig.openIn(*again, 0, "peer-A"));
        peerB->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
        again->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
        rig.executor->runAll();
        EXPECT_EQ(rig.budget->held(), 0);
    }
}

}  // namespace
}  // namespace ferrovel
