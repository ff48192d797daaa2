/*
 * Sends files from a BulkSender over pinned TLS bulk channels into a BulkReceiver and compares
 * what lands on disk with the source. The fixture's listener adopts each bulk connection and feeds
 * its records to one receiver, whose callbacks record results that the test thread waits for. One
 * test sends a whole folder; another cuts a pull midway and resumes it from the bytes kept. The
 * last test leaves out the network and drives a receiver from two threads, counting the outcomes
 * reported for each transfer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "testsupport/Condition.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bulktest::patternBytes;

// A sending Mac running BulkSender over pinned TLS bulk channels into a receiving Mac's BulkReceiver.
struct BulkEndToEnd : ::testing::Test {
    // Declared first because the paths below are built from it, and because members are destroyed
    // in reverse order: the folder outlives the receiver and the loopback that use it.
    std::unique_ptr<platform::testing::TemporaryFolder> temp = bulktest::makeFastTemporaryFolder();
    fs::path source = temp->path() / "source";
    fs::path root = temp->path() / "received";
    fs::path pulls = temp->path() / "pulls";
    nettest::PinnedLoopback loopback{3};
    std::unique_ptr<BulkReceiver> receiver;

    testsupport::Condition condition;
    std::mutex& mutex = condition.mutex();  // guards what the callbacks record below
    std::vector<fs::path> completed;
    std::vector<std::string> failed;
    std::vector<std::shared_ptr<BulkChannel>> serverChannels;
    int serverClosed = 0;
    // Called from the progress callback without the mutex. A test therefore sets it before traffic
    // starts and clears it only after the channel has closed.
    std::function<void(uint64_t received)> onReceived;
    uint16_t port = 0;

    void SetUp() override {
        // The clock given here always reads 1, so no time passes for the receiver in these tests.
        receiver = std::make_unique<BulkReceiver>(
            root, pulls, true, 33'554'432, 16, [] { return uint64_t{1}; },
            std::make_shared<platform::PosixFileCalls>());
        receiver->setOnComplete([this](uint64_t, uint64_t, uint32_t, uint32_t, const fs::path& url,
                                       const std::string&, BulkOrigin, uint64_t,
                                       uint32_t) { note([&] { completed.push_back(url); }); });
        receiver->setOnFailed([this](uint64_t, const std::string& reason, uint64_t, BulkOrigin, uint64_t,
                                     uint32_t) { note([&] { failed.push_back(reason); }); });
        receiver->setOnProgress([this](uint64_t, uint64_t, uint64_t received, uint64_t, uint64_t, uint32_t) {
            if (onReceived)
                onReceived(received);
        });
        // Listening starts last, when the receiver and its callbacks are in place, so no record
        // can arrive ahead of them.
        port = loopback.listen([this](const SessionPurposeHeader& header,
                                      std::shared_ptr<platform::Connection> connection,
                                      std::shared_ptr<platform::DispatchQueue> queue) {
            if (header.purpose != SessionPurpose::bulk)
                return connection->cancel();
            auto channel = BulkChannel::make(connection, queue);
            // The listener has already taken the purpose header off the connection, so the channel
            // is adopted and its records go straight to the receiver.
            channel->startAdopted([this](const BulkRecord& record) { receiver->handle(record); },
                                  [this] { note([&] { ++serverClosed; }); });
            note([&] { serverChannels.push_back(channel); });
        });
    }
    void TearDown() override {
        std::vector<std::shared_ptr<BulkChannel>> channels;
        {
            // Copies the list and lets go of the mutex before cancelling. The close callback takes
            // the same mutex through note, so cancelling under it could deadlock.
            std::lock_guard lock(mutex);
            channels = serverChannels;
        }
        for (auto& c : channels)
            c->cancel();
        loopback.shutDown();
    }

    void note(const std::function<void()>& change) { condition.change(change); }
    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::seconds bound = 120s) {
        return condition.waitFor(predicate, bound);
    }

    // Sends a batch over a new bulk channel and waits for the sender's done.
    void runBatch(std::vector<BulkSendItem> items, BulkOrigin origin, std::optional<BulkPull> pull,
                  uint64_t offset, int64_t window) {
        auto channel = BulkChannel::make(loopback.dial(port), loopback.queues());
        channel->start([](const BulkRecord&) {}, [] {});
        // Goes out before any bulk record, since the listener picks the handler for the connection
        // by this purpose.
        channel->sendPurpose(SessionPurpose::bulk, 1);
        // The sender gets a queue of its own, and each send completion is passed back to it, so
        // the sender's steps do not run on the channel's queue.
        auto runQueue = loopback.queues().makeQueue("app.ferrovel.bulk.send");
        auto done = std::make_shared<std::atomic<bool>>(false);
        // A resumed batch numbers its transfers from 1000, which keeps them apart from the
        // interrupted batch that began at 1.
        uint64_t nextID = offset == 0 ? 1 : 1000;
        runQueue->async([&, items = std::move(items), channel, runQueue, done, nextID]() mutable {
            // The isClosed callback is how the sender learns of a cut connection. done has to
            // arrive in that case too, as the interrupted pull waits for it here like any other
            // batch.
            BulkSender().run(
                std::move(items), origin, 5, pull, offset, [nextID]() mutable { return nextID++; },
                std::nullopt, [window] { return window; },
                [channel, runQueue](BulkRecord record, std::function<void()> completion) {
                    channel->send(record, [runQueue, completion = std::move(completion)] {
                        runQueue->async(completion);
                    });
                },
                [](uint64_t, uint64_t, uint64_t, uint64_t) {},
                [channel](uint64_t, uint64_t) { return channel->isClosed(); },
                [this, done] { note([&] { *done = true; }); });
        });
        ASSERT_TRUE(waitFor([&] { return done->load(); }));
        // done is reported from a block on this queue; the empty sync returns only after that
        // block has finished.
        runQueue->sync([] {});
    }
};

TEST_F(BulkEndToEnd, AFolderArrivesByteIdenticalWithPrivateModes) {
    const fs::path tree = source / "Tree";
    bulktest::writeLargeFile(tree / "big.bin", uint64_t{1} << 30);
    // Spreads the files over 7 × 3 = 21 nested folders, with sizes from 1 byte (i = 0) to 11,064
    // bytes (i = 299).
    for (int i = 0; i < 300; ++i)
        bulktest::writeFile(tree / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3)) /
                                ("small-" + std::to_string(i) + ".txt"),
                            patternBytes(static_cast<size_t>(i * 37 + 1), i));
    bulktest::writeFile(tree / "empty", {});
    bulktest::writeFile(tree / ".hidden", patternBytes(99));
    auto items = BulkSender::enumerate({tree});
    // 300 small files plus big.bin, the empty file and the hidden one. Folders are not items of
    // their own.
    ASSERT_EQ(items.size(), 303u);

    // The source's own digest list, made by sha256sum.
    std::vector<std::string> argv{"sha256sum"};
    // Paths stay relative to the source folder, so the same digest list can be checked from inside
    // the receiving folder.
    for (const auto& item : items)
        argv.push_back(item.relPath);
    platform::ProcessOptions inSource;
    inSource.workingDirectory = source;
    inSource.timeout = 5min;
    auto sums = platform::runProcess(argv, inSource);
    ASSERT_TRUE(sums.succeeded()) << sums.standardError;

    runBatch(items, BulkOrigin::drag, std::nullopt, 0, 8);
    // Counts failures as well, so a failed file ends the wait at once and is reported below
    // instead of running into the time limit.
    ASSERT_TRUE(waitFor([&] { return completed.size() + failed.size() == items.size(); }));
    EXPECT_TRUE(failed.empty()) << failed.front();

    platform::ProcessOptions check;
    check.workingDirectory = root;
    check.stdinBytes = sums.standardOutput;
    check.timeout = 5min;
    auto verified = platform::runProcess({"sha256sum", "-c", "--quiet", "-"}, check);
    EXPECT_TRUE(verified.succeeded()) << verified.standardOutput << verified.standardError;
    // The digest list only covers files that were sent; comparing the trees also reveals any extra
    // file on the receiving side.
    auto diff = platform::runProcess({"diff", "-r", tree.string(), (root / "Tree").string()});
    EXPECT_TRUE(diff.succeeded()) << diff.standardOutput;
    for (const auto& entry : fs::recursive_directory_iterator(root / "Tree")) {
        const unsigned mode = platform::testing::modeOf(entry.path());
        EXPECT_EQ(mode, entry.is_directory() ? 0700u : 0600u) << entry.path();
    }
}

TEST_F(BulkEndToEnd, AnInterruptedPullResumesFromItsPartial) {
    const fs::path file = source / "clip.bin";
    bulktest::writeLargeFile(file, 64u << 20, 3);
    const std::string expected = bulktest::sha256sum(file);
    auto items = BulkSender::enumerate({file});

    // Cut the connection from the receiving side once about 20 MiB are in.
    std::atomic<bool> cut = false;
    onReceived = [&](uint64_t received) {
        // The exchange is reached only from 20 MiB on and gives false just once, so later progress
        // reports do not cancel again.
        if (received >= (20u << 20) && !cut.exchange(true)) {
            std::shared_ptr<BulkChannel> channel;
            {
                std::lock_guard lock(mutex);
                channel = serverChannels.back();
            }
            channel->cancel();
        }
    };
    // The pair 7, 0 names this pull throughout: the partial is looked up by it, and the second
    // batch must use it again to continue the same file.
    runBatch(items, BulkOrigin::clipboard, BulkPull{7, 0}, 0, 8);
    // Once the server side has closed, the hook can be cleared and the partial examined.
    ASSERT_TRUE(waitFor([&] { return serverClosed == 1; }));
    onReceived = nullptr;
    // Forgets the transfer in memory but keeps its partial, so the count below and the resume
    // depend on what was retained on disk. The drop is not reported as a failure.
    receiver->dropPullTransfersFromMemory();
    const uint64_t kept = receiver->partialByteCount(7, 0);
    // How much was kept depends on when the cut took effect, so only the bounds are checked:
    // something, but less than the full 64 MiB.
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 64u << 20);
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(failed.empty());

    // Starts at the kept offset and sends just the remainder: with 20 MiB kept, 44 MiB would
    // follow.
    runBatch(items, BulkOrigin::clipboard, BulkPull{7, 0}, kept, 8);
    ASSERT_TRUE(waitFor([&] { return completed.size() + failed.size() == 1; }));
    ASSERT_TRUE(failed.empty()) << failed.front();
    EXPECT_EQ(completed[0], pulls / "clip.bin");
    // The digest covers the whole file, so bytes lost or repeated where the two batches join would
    // show.
    EXPECT_EQ(bulktest::sha256sum(completed[0]), expected);
    EXPECT_EQ(receiver->partialByteCount(7, 0), 0u);
    EXPECT_TRUE(receiver->retainedPullPartialURLs().empty());
}

// Intake on one thread while another loops over reaping, sweeping and cancelAll.
TEST(BulkReceiverConcurrent, IntakeRacesUpkeep) {
    platform::testing::TemporaryFolder temp;
    // Atomic because the upkeep thread advances it while the receiver may read it on either
    // thread.
    std::atomic<uint64_t> clock{1};
    BulkReceiver receiver(
        temp.path() / "recv", temp.path() / "pulls", true, 1 << 20, 16, [&] { return clock.load(); },
        std::make_shared<platform::PosixFileCalls>());
    std::mutex mutex;
    std::map<uint64_t, int> outcomes;
    receiver.setOnComplete([&](uint64_t id, uint64_t, uint32_t, uint32_t, const fs::path&, const std::string&,
                               BulkOrigin, uint64_t, uint32_t) {
        std::lock_guard lock(mutex);
        ++outcomes[id];
    });
    receiver.setOnFailed([&](uint64_t id, const std::string&, uint64_t, BulkOrigin, uint64_t, uint32_t) {
        std::lock_guard lock(mutex);
        ++outcomes[id];
    });
    std::atomic<bool> stop = false;
    std::thread upkeep([&] {
        while (!stop) {
            // Each pass moves the clock by 1,000 against an idle limit of 50,000, so idleness
            // alone needs about 50 passes to end a transfer; cancelAll below ends them much
            // sooner.
            clock += 1'000;
            receiver.reapIdleTransfers(50'000);
            receiver.sweepOrphanedPullPartials({}, 0);
            (void)receiver.partialByteCount(1, 0);
            receiver.cancelAll("channel torn down");
            receiver.dropPullTransfersFromMemory();
        }
    });
    const Bytes bytes = patternBytes(3000);
    const auto digest = platform::SHA256::hash(bytes);
    const uint64_t rounds = 400;
    for (uint64_t id = 1; id <= rounds; ++id) {
        // Every fourth transfer is a pull with its own id as pull number, 100 of the 400, so both
        // kinds of transfer meet the upkeep.
        const bool pull = id % 4 == 0;
        // Only five file names are used in turn, so transfers keep arriving under names already
        // received.
        receiver.handle(BulkStart{id, 1, 1, 0, "f" + std::to_string(id % 5), "public.data", bytes.size(),
                                  pull ? BulkOrigin::clipboard : BulkOrigin::drag, pull ? id : 0, 0});
        // Three chunks of 1,000 bytes; seq 2 carries bytes 2,000 to 2,999. The upkeep thread can
        // end the transfer between any two of these calls, so chunks and the end record may come
        // for an id the receiver has given up.
        for (uint32_t seq = 0; seq < 3; ++seq)
            receiver.handle(
                BulkChunk{id, seq, Bytes(bytes.begin() + seq * 1000, bytes.begin() + (seq + 1) * 1000)});
        receiver.handle(BulkEnd{id, Bytes(digest.begin(), digest.end())});
    }
    stop = true;
    upkeep.join();
    // Ends whatever is still open before the outcomes are counted. This must come before the lock,
    // because the failure callback takes the same mutex on this thread.
    receiver.cancelAll("done");
    std::lock_guard lock(mutex);
    for (const auto& [id, count] : outcomes)
        EXPECT_EQ(count, 1) << id;  // never both, never twice (a dropped pull gets none)
}

}  // namespace
}  // namespace ferrovel
