/*
 * Runs bulk channels against each other over a local connection: the test dials one end, and the
 * other is adopted in the listen callback. One test sends chunks straight through the channel and
 * watches on which queue and in which order their ends are told; the other has a sender stream a 1
 * GiB file and compares digests. State shared between threads is kept either under a lock or on
 * one queue, and the test thread reaches the latter through sync on that queue. The callbacks hold
 * references to locals, so the tests finish by cancelling both ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "testsupport/Condition.h"
#include "testsupport/DispatchProbe.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the accepting side saw of the bulk stream; touched only on its channel's queue.
struct ReceivedStream {
    size_t starts = 0, chunks = 0, ends = 0, others = 0;
    uint64_t chunkBytes = 0;
    uint32_t nextSeq = 0;
    bool inOrder = true;
    platform::SHA256 hasher;
    // Taken over the chunk bytes when the end record comes in; unset means that no end arrived.
    std::optional<platform::SHA256Digest> chunkDigest;
    // The digest the sender put in its end record, kept apart from chunkDigest so that both can be
    // checked against the file.
    Bytes endDigest;
};

// Chunks of mixed sizes (so reads end inside frames and run past them), each send's end told back,
// with short work of the sending channel's own queue slipped in every few chunks, so the ends find
// that queue now idle, now busy: every end is told as work of that queue, alone and in order, and
// the chunks arrive whole and in order.
TEST(BulkSenderLoopback, ChunkSendsAreToldOnTheChannelsQueueInOrderWhetherIdleOrBusy) {
    nettest::PinnedLoopback loopback(3);
    testsupport::Condition arrival;
    std::vector<BulkChunk> arrived;  // under arrival's lock
    std::vector<std::shared_ptr<BulkChannel>> serverChannels;
    const uint16_t port =
        loopback.listen([&](const SessionPurposeHeader&, std::shared_ptr<platform::Connection> connection,
                            std::shared_ptr<platform::DispatchQueue> queue) {
            auto channel = BulkChannel::make(connection, queue);
            channel->startAdopted(
                [&](const BulkRecord& record) {
                    // The record is lent by reference, so the chunk is copied into arrived, where
                    // the test reads it after this callback has returned.
                    if (const auto* chunk = record.as<BulkChunk>())
                        arrival.change([&] { arrived.push_back(*chunk); });
                },
                [] {});
            arrival.change([&] { serverChannels.push_back(channel); });
        });
    auto channel = BulkChannel::make(loopback.dial(port), loopback.queues());
    channel->start([](const BulkRecord&) {}, [] {});
    channel->sendPurpose(SessionPurpose::bulk, 1);

    const auto queue = channel->queue();
    testsupport::QueueWorkProbe work(queue);
    constexpr uint32_t chunks = 200;
    auto bytesOf = [](uint32_t seq) {
        // Every third chunk is a full 262,144 bytes; the rest run from 1 to 70,000, so seq 1 gives
        // 1 + 7,919 = 7,920 and seq 10 gives 1 + 79,190 % 70,000 = 9,191. Size and bytes depend on
        // seq alone, so the check at the end can simply build them again.
        return bulktest::patternBytes(seq % 3 == 0 ? 262'144 : 1 + (seq * 7'919) % 70'000, seq);
    };
    std::vector<uint32_t> told;  // only touched on the queue
    testsupport::Condition allTold;
    for (uint32_t seq = 0; seq < chunks; ++seq) {
        // Each end passes through the probe, which notes whether it ran off the queue or beside
        // other work, before the condition records it and wakes the test.
        channel->send(BulkRecord(BulkChunk{5, seq, bytesOf(seq)}),
                      [&, seq] { work.run([&] { allTold.change([&] { told.push_back(seq); }); }); });
        // Seq 0, 4, 8 and so on up to 196 add fifty spins that compete with the ends for the
        // queue.
        if (seq % 4 == 0)
            work.spinSoon(100us);
    }
    ASSERT_TRUE(allTold.waitFor([&] { return told.size() == chunks; }, 30s));
    ASSERT_TRUE(arrival.waitFor([&] { return arrived.size() == chunks; }, 30s));
    std::vector<uint32_t> expected;
    for (uint32_t seq = 0; seq < chunks; ++seq)
        expected.push_back(seq);
    // The whole list is compared, so a missing, doubled or swapped end shows.
    queue->sync([&] { EXPECT_EQ(told, expected); });
    EXPECT_FALSE(work.ranOffQueue()) << "a send's end was told outside the channel's queue";
    EXPECT_FALSE(work.overlapped()) << "a send's end was told beside other work of the queue";
    std::shared_ptr<BulkChannel> server;
    {
        std::lock_guard lock(arrival.mutex());
        for (uint32_t seq = 0; seq < chunks; ++seq) {
            EXPECT_EQ(arrived[seq].seq, seq);
            EXPECT_TRUE(arrived[seq].bytes == bytesOf(seq)) << "chunk " << seq;
        }
        server = serverChannels.at(0);
    }
    // Both ends stop before the loopback does, and before the locals their callbacks refer to go
    // away.
    channel->cancel();
    server->cancel();
    loopback.shutDown();
}

TEST(BulkSenderLoopback, SendsOneGibibyteOverAPinnedTLSBulkChannel) {
    auto temp = bulktest::makeFastTemporaryFolder();
    const fs::path path = temp->path() / "big.bin";
    const uint64_t size = uint64_t{1} << 30;
    bulktest::writeLargeFile(path, size);
    const std::string expected = bulktest::sha256sum(path);

    nettest::PinnedLoopback loopback(3);
    std::mutex mutex;
    std::condition_variable changed;
    ReceivedStream received;
    bool ended = false, done = false;
    std::vector<std::shared_ptr<BulkChannel>> serverChannels;

    const uint16_t port = loopback.listen([&](const SessionPurposeHeader& header,
                                              std::shared_ptr<platform::Connection> connection,
                                              std::shared_ptr<platform::DispatchQueue> queue) {
        // A connection with another purpose is dropped and does not join serverChannels, so the
        // wait for the first channel would time out.
        if (header.purpose != SessionPurpose::bulk)
            return connection->cancel();
        auto channel = BulkChannel::make(connection, queue);
        channel->startAdopted(
            [&](const BulkRecord& record) {
                if (record.as<BulkStart>()) {
                    ++received.starts;
                } else if (const auto* chunk = record.as<BulkChunk>()) {
                    // Once false, inOrder stays false. nextSeq goes on from the seq that arrived,
                    // so after 0, 1, 3 it is 4.
                    received.inOrder = received.inOrder && chunk->seq == received.nextSeq;
                    received.nextSeq = chunk->seq + 1;
                    ++received.chunks;
                    received.chunkBytes += chunk->bytes.size();
                    received.hasher.update(chunk->bytes);
                } else if (const auto* end = record.as<BulkEnd>()) {
                    ++received.ends;
                    // Finalized before ended is set, so a woken test finds both digests in place.
                    received.chunkDigest = received.hasher.finalize();
                    received.endDigest = end->sha256;
                    {
                        // The flag is shared with the waiting test thread and needs the lock;
                        // received stays on this queue and does not.
                        std::lock_guard lock(mutex);
                        ended = true;
                    }
                    changed.notify_all();
                } else {
                    ++received.others;
                }
            },
            [] {});
        {
            std::lock_guard lock(mutex);
            serverChannels.push_back(channel);
        }
        changed.notify_all();
    });

    auto channel = BulkChannel::make(loopback.dial(port), loopback.queues());
    channel->start([](const BulkRecord&) {}, [] {});
    channel->sendPurpose(SessionPurpose::bulk, 1);
    auto runQueue = loopback.queues().makeQueue("app.ferrovel.bulk.send");
    {
        // Both ends of the connection are open before the baseline is taken.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !serverChannels.empty(); }));
    }
    // Counted before the run opens the file, so a descriptor still held after the run shows as a
    // higher count.
    const size_t descriptors = bulktest::openDescriptorCount();
    auto token = std::make_shared<int>(0);

    runQueue->async([&, token] {
        // The sender is a temporary, gone once this statement ends, so steps that follow later
        // cannot depend on it.
        BulkSender().run(
            BulkSender::enumerate({path}), BulkOrigin::drag, 9, std::nullopt, 0, [] { return uint64_t{41}; },
            std::nullopt, [] { return int64_t{8}; },
            [channel, runQueue, token](BulkRecord record, std::function<void()> completion) {
                // The channel completes on its own queue; the run's steps belong to the run's queue.
                channel->send(
                    record, [runQueue, completion = std::move(completion)] { runQueue->async(completion); });
            },
            [](uint64_t, uint64_t, uint64_t, uint64_t) {}, [](uint64_t, uint64_t) { return false; },
            [&] {
                {
                    std::lock_guard lock(mutex);
                    done = true;
                }
                changed.notify_all();
            });
    });
    const auto started = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(mutex);
        // The server's queue sets ended and the run sets done, in no fixed order, so the test
        // waits for both.
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return ended && done; }));
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // 2^30 bytes are 1,073.741824 million bytes, so 2.00 s prints as 537 MB/s.
    std::printf("1 GiB in %.2f s (%.0f MB/s)\n", seconds, 1073.741824 / seconds);
    // done is set from inside a step of the run, whose closure may still be alive at that moment;
    // this waits until the queue has finished with it.
    runQueue->sync([] {});
    EXPECT_EQ(token.use_count(), 1);  // the sequencer and its callbacks are gone
    EXPECT_EQ(bulktest::openDescriptorCount(), descriptors);

    std::shared_ptr<BulkChannel> server;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(serverChannels.size(), 1u);
        server = serverChannels.front();
    }
    // The ASSERT inside leaves just this lambda, so both channels are still cancelled when it
    // fails.
    server->queue()->sync([&] {
        EXPECT_EQ(received.starts, 1u);
        // 2^30 bytes in chunks of 262,144 (2^18) make 2^12 = 4,096.
        EXPECT_EQ(received.chunks, 4096u);
        EXPECT_EQ(received.ends, 1u);
        EXPECT_EQ(received.others, 0u);
        EXPECT_TRUE(received.inOrder);
        EXPECT_EQ(received.chunkBytes, size);
        ASSERT_TRUE(received.chunkDigest);
        // This shows that the bytes arrived as they are in the file; the next check shows that the
        // sender hashed those same bytes.
        EXPECT_EQ(bulktest::hex(*received.chunkDigest), expected);
        EXPECT_EQ(bulktest::hex(received.endDigest), expected);
    });
    channel->cancel();
    server->cancel();
}

}  // namespace
}  // namespace ferrovel
