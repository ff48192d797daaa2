/*
 * Drives a real serving adapter from real threads and checks which replies come back and how many.
 * The first two tests hand messages straight to the adapter, over an in-memory store wrapped in
 * hooks, and collect the replies from its sink. The last one goes in through a remote store and
 * compares the result with the served folder on disk. In the pool tests replies can arrive on
 * other threads, so the tests wait for a count before they look at them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDrive/Serving/DriveStoreAdapter.h"
#include "FerrovelDrive/tests/DriveServingLoop.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using testing::HookedDriveStore;
using testing::RecordedReplies;

const UUID servedShareID = *UUID::parse("6F1C2A4E-0B3D-4C5E-8F70-112233445566");

// A gate every store call of one kind waits at until the test opens it.
class Latch {
public:
    // Counts the caller before blocking it, so a test that sees the count knows the call has
    // reached the store. Once the latch is open the predicate holds at once, and later callers
    // pass straight through.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The number of calls that have arrived so far. It does not go down when the latch opens.
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// An adapter with its store, pool and reply recorder. Members are initialised in the order they
// are declared, so the adapter comes last: it takes the other three. The sink points into
// `replies`, which is destroyed after this struct's own reference to the adapter is dropped.
struct LiveAdapter {
    std::shared_ptr<HookedDriveStore> store =
        std::make_shared<HookedDriveStore>(std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty));
    std::shared_ptr<PooledDriveServingExecutor> pool = std::make_shared<PooledDriveServingExecutor>();
    RecordedReplies replies;
    std::shared_ptr<DriveStoreAdapter> adapter = DriveStoreAdapter::make(
        store, servedShareID, "Projects", false, 256, 16, 1'048'576, 1'048'576, 512, std::nullopt,
        DriveServingEnvironment{pool, nullptr, std::make_shared<platform::SystemClock>()}, replies.sink());
    // The pool is stopped while the recorder and the store still exist, before the members are
    // destroyed.
    ~LiveAdapter() { pool->stop(); }
};

TEST(DriveServingLivePool, SixteenStuckRequestsOfOnePeerLeaveTheOthersServed) {
    LiveAdapter live;
    Latch latch;
    live.store->gate = [&](const std::string& operation) {
        if (operation == "attributes")
            latch.wait();
    };
    // The gate is already in place, so the setup must not ask for attributes: that call would
    // block the test's own thread, the one that opens the latch.
    const uint64_t node = testing::makeFile(*live.store, DriveNodeID{1}, "a.txt", "abc").id.rawValue;
    for (uint64_t id = 1; id <= 16; ++id)
        live.adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{id}, servedShareID, node}),
                             "peer-A");
    // Waits until all 16 calls are inside the store and not merely queued, so that request 17
    // surely finds peer A's sixteen still unanswered.
    ASSERT_TRUE(testsupport::waitFor([&] { return latch.waiting() == 16; }));
    live.adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{17}, servedShareID, node}), "peer-A");
    // No wait comes before this check: the refusal has to be recorded by the time `handle`
    // returns.
    ASSERT_EQ(live.replies.forID(17).size(), 1u) << "refused on the caller's thread";
    EXPECT_EQ(
        live.replies.forID(17).front(),
        DriveMessage(DriveError{DriveOperationID{17}, DriveRPCErrorCode::hostBusy, "too many in flight"}));
    // Another peer is still served while every one of peer A's is stuck.
    live.adapter->handle(DriveMessage(DriveListXattrRequest{DriveOperationID{18}, servedShareID, node}),
                         "peer-B");
    ASSERT_TRUE(testsupport::waitFor([&] { return live.replies.forID(18).size() == 1; }));
    latch.open();
    // The 18 replies are the 16 held stats, the refusal of 17 and peer B's list.
    ASSERT_TRUE(testsupport::waitFor([&] { return live.replies.count() == 18; }));
    for (uint64_t id = 1; id <= 16; ++id)
        EXPECT_TRUE(live.replies.forID(id).front().as<DriveStatResult>());
}

// Three peers send 2,000 requests of every kind from their own threads while a fourth thread
// invalidates the adapter now and then: every request gets exactly one reply.
TEST(DriveServingLivePool, AnswersEveryRequestExactlyOnceAcrossInvalidations) {
    LiveAdapter live;
    auto& store = *live.store;
    std::vector<uint64_t> nodes;
    for (int i = 0; i < 4; ++i)
        nodes.push_back(
            testing::makeFile(store, DriveNodeID{1}, "f" + std::to_string(i), "content").id.rawValue);

    // 3 * 667 gives 2,001 requests in all.
    constexpr int perPeer = 667;
    constexpr int peers = 3;
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < peers; ++p) {
        threads.emplace_back([&, p] {
            // Fixed seeds make each peer send the same requests on every run; how the threads
            // interleave still varies.
            std::mt19937_64 random(20'261'219 + p);
            const std::string peer = "peer-" + std::to_string(p);
            for (int i = 0; i < perPeer; ++i) {
                // Each peer gets its own block of a million IDs: peer 0 uses 1 to 667, peer 1 uses
                // 1,000,001 to 1,000,667. The tally at the end needs IDs that no two requests
                // share.
                const DriveOperationID id{uint64_t(p) * 1'000'000 + uint64_t(i) + 1};
                const uint64_t node = nodes[random() % nodes.size()];
                // The handle is a number from 1 to 40, picked whether or not an open has returned
                // it. An error is as good an answer as a result here, because the test counts
                // replies.
                const uint64_t handle = 1 + random() % 40;
                DriveMessage message;
                switch (random() % 6) {
                    case 0:
                        message = DriveStatRequest{id, servedShareID, node};
                        break;
                    case 1:
                        message = DriveOpenRequest{id, servedShareID, node, uint8_t(1 + random() % 7)};
                        break;
                    case 2:
                        message = DriveReadRequest{id, servedShareID, handle, 1 + random() % 2, 0, 16};
                        break;
                    case 3:
                        message = DriveWriteRequest{id, servedShareID, handle, 1, random() % 64, Bytes(8, 1)};
                        break;
                    case 4:
                        message = DriveCloseRequest{id, servedShareID, handle, 1};
                        break;
                    default:
                        message = DriveEnumerateRequest{id, servedShareID, 1, random() % 3, 2};
                        break;
                }
                live.adapter->handle(message, peer);
                ++sent;
            }
        });
    }
    std::thread invalidator([&] {
        std::mt19937 random(7);
        // The next count of sent requests at which to invalidate. It rises by 150 from the last
        // threshold and not from the current count, so a thread that falls behind catches up with
        // several invalidations in a row. With 2,001 requests the thresholds reached are at most
        // 150 to 1,950, thirteen of them.
        int next = 150;
        while (sending.load()) {
            if (sent.load() < next) {
                std::this_thread::yield();
                continue;
            }
            next += 150;
            live.adapter->invalidateAll(DriveStoreError(random() % 3 ? DriveStoreError::Kind::unsupported
                                                                     : DriveStoreError::Kind::offline));
        }
        // One more invalidation after the last request was handed over, so requests still in
        // flight at the end meet one as well.
        live.adapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::unsupported));
    });
    for (auto& thread : threads)
        thread.join();
    sending = false;
    invalidator.join();

    const size_t expected = size_t(peers) * perPeer;
    // The condition accepts more replies than expected, so a surplus gets through to the per-ID
    // check below instead of failing here as a timeout.
    ASSERT_TRUE(testsupport::waitWhileProgressing([&] { return live.replies.count() >= expected; },
                                                  [&] { return uint64_t(live.replies.count()); }));
    live.pool->stop();
    std::map<uint64_t, int> answers;
    size_t admitted = 0;  // answered by a serve procedure, not refused at the door
    for (const auto& reply : live.replies.all()) {
        ++answers[reply.operationID()->rawValue];
        const auto* error = reply.as<DriveError>();
        // A reply counts as admitted unless it is an offline or host-busy error; errors with other
        // codes count too. Without this check a run in which every request was turned away would
        // pass.
        admitted += !error ||
                    (error->code != DriveRPCErrorCode::offline && error->code != DriveRPCErrorCode::hostBusy);
    }
    EXPECT_GT(admitted, 0u) << "the run served requests, not only refusals";
    // The two checks work together: the number of distinct IDs shows that no request went
    // unanswered, and the count for each ID shows that none was answered twice. A total alone
    // would let one duplicate hide one missing reply.
    EXPECT_EQ(answers.size(), expected);
    for (const auto& [id, count] : answers)
        EXPECT_EQ(count, 1) << "operation " << id;
}

// A peer's remote store reaching a served folder through the adapter, byte for byte.
TEST(DriveServingLoopback, ReadsWritesListsAndRenamesThroughTheAdapter) {
    testing::DriveServingLoop loop;
    DriveStore& remote = *loop.remote;
    const DriveNodeID root = remote.root();

    Bytes content(10 * 1'048'576);
    std::mt19937 random(99);
    for (auto& byte : content)
        byte = static_cast<uint8_t>(random());
    const DriveDirectoryEntry file = remote.createFile("big.bin", root);
    const DriveHandleID writer = remote.open(file.id, DriveOpenMode::readWrite());
    // The content is exactly ten parts of 1 MiB, so there is no shorter last part to handle.
    for (size_t offset = 0; offset < content.size(); offset += 1'048'576) {
        const ByteView part(content.data() + offset, 1'048'576);
        ASSERT_EQ(remote.write(writer, offset, part), 1'048'576);
    }
    remote.close(writer);
    EXPECT_EQ(remote.attributes(file.id).size, content.size());

    Bytes back;
    const DriveHandleID reader = remote.open(file.id, DriveOpenMode::read());
    for (;;) {
        // Asks for 4 MiB but must get no more than 1 MiB back, which shows that long reads are cut
        // down. The next offset is the number of bytes received so far, so short reads leave no
        // gap, and an empty part marks the end of the file.
        const Bytes part = remote.read(reader, back.size(), 4 * 1'048'576);
        if (part.empty())
            break;
        EXPECT_LE(part.size(), 1'048'576u);
        back.insert(back.end(), part.begin(), part.end());
    }
    remote.close(reader);
    EXPECT_TRUE(back == content) << "the 10 MiB file came back byte for byte";
    std::string onDisk;
    {
        // Reads the file straight from the served folder, so an error that writing and reading
        // through the adapter had in common would still show.
        std::ifstream in(loop.folder.share / "big.bin", std::ios::binary);
        onDisk.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_TRUE(Bytes(onDisk.begin(), onDisk.end()) == content);

    for (const char* name : {"a", "b", "c"})
        remote.createFile(name, root);
    std::vector<std::string> listed;
    std::optional<DriveDirectoryCursor> cursor;
    do {
        // A limit of 1 makes the four entries span several pages, so the cursor has to carry the
        // listing on. The names are sorted afterwards because the test does not depend on the
        // order of the pages.
        const DriveDirectoryPage page = remote.enumerate(root, cursor, 1);
        for (const auto& entry : page.entries)
            listed.push_back(entry.name);
        cursor = page.nextCursor;
    } while (cursor);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "big.bin", "c"}));

    const DriveDirectoryEntry folder = remote.createDirectory("sub", root);
    // Moves and renames in one call. The checks cover the folder on disk, the old name, which must
    // be gone, and the new one.
    remote.rename(root, "a", folder.id, "moved");
    EXPECT_TRUE(std::filesystem::exists(loop.folder.share / "sub" / "moved"));
    EXPECT_DRIVE_ERROR(remote.lookup("a", root), notFound);
    EXPECT_EQ(remote.lookup("moved", folder.id).name, "moved");
}

}  // namespace
}  // namespace ferrovel
