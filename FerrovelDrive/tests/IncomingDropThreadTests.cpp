// Crossed drops published, withdrawn and read at once, with watermarks moving under the readers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

// One thread publishes and withdraws drops while three others list, open and read them, so a
// reader can meet a drop at any stage of its life. Whatever the timing, bytes that are delivered
// must be the staged ones, and a failure must be one of four expected kinds.
TEST(IncomingDropThreads, PublishRetireAndReadAtOnce) {
    testsupport::TemporaryFolder folder{"ferrovel-incoming-threads"};
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto timers = queues->makeQueue("app.ferrovel.drop-watermark");
    auto store = IncomingDropDriveStore::make(1'000'000, std::make_shared<platform::SystemClock>());
    // A single repeated letter makes any foreign byte countable, and 4096 bytes equal the eight
    // records of 512 made in each round.
    const std::string content(4096, 'z');
    const std::string path = (folder.path() / "staged").string();
    std::ofstream(path, std::ios::binary) << content;

    constexpr int rounds = 1000;
    std::atomic<bool> done{false};
    std::atomic<int> bytesRead{0}, wrongBytes{0};
    std::thread publisher([&] {
        for (int i = 0; i < rounds; ++i) {
            // Four session names are reused while the treatment below repeats every three rounds,
            // so each session meets each treatment within twelve. Rounds with i % 3 == 2 withdraw
            // nothing: round 2 leaves its drop in s2, and round 6 publishes the same name there
            // again.
            const std::string session = "s" + std::to_string(i % 4);
            auto mark = DropWatermark::make(content.size(), timers);
            store->publish(session, "item.bin", path, mark);
            for (int c = 0; c < 8; ++c)
                mark->recordAccepted(512);
            mark->markComplete();
            if (i % 3 == 0)
                store->retire(session);
            else if (i % 3 == 1)
                store->retire(session, "item.bin");
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // The handler is inside the loop, so a drop that vanishes ends only this pass and
                // the reader starts again from a fresh listing.
                try {
                    const auto page = store->enumerate(store->root(), std::nullopt, 16);
                    for (const auto& entry : page.entries) {
                        const DriveHandleID h = store->open(entry.id, DriveOpenMode::read());
                        const Bytes got = store->read(h, 0, 4096);
                        bytesRead += static_cast<int>(got.size());
                        for (uint8_t b : got)
                            wrongBytes += b != 'z';
                        store->close(h);
                    }
                } catch (const DriveStoreError& e) {
                    // Drops come and go under the readers: these are the answers that may bring.
                    const auto k = e.kind();
                    // Any other kind fails the test. notFound, for one, fits a drop retired
                    // between being listed and being opened.
                    EXPECT_TRUE(k == DriveStoreError::Kind::notFound || k == DriveStoreError::Kind::staleHandle ||
                                k == DriveStoreError::Kind::isDirectory || k == DriveStoreError::Kind::hostBusy)
                        << e.what();
                }
            }
        });
    }
    publisher.join();
    for (auto& reader : readers)
        reader.join();
    // All threads are joined by now, so from here on the answers are exact and no store error is
    // tolerated.
    EXPECT_EQ(wrongBytes.load(), 0);
    // What is left is readable and whole.
    for (const auto& entry : store->enumerate(store->root(), std::nullopt, 16).entries) {
        // Round 998 is the last to withdraw nothing (998 % 3 is 2), so its drop in s2 is still
        // listed and this check does run.
        const DriveHandleID h = store->open(entry.id, DriveOpenMode::read());
        // Asks for twice the content: the read must end at the declared 4096 bytes.
        EXPECT_EQ(store->read(h, 0, 8192).size(), content.size());
        store->close(h);
    }
}

// Eight waits on one watermark must all return, whether the bytes arrive, the wait's own limit
// passes or the transfer ends.
TEST(IncomingDropThreads, WaitersAgainstRecordsLimitsAndTheStallWatch) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto timers = queues->makeQueue("app.ferrovel.drop-watermark");
    for (int round = 0; round < 20; ++round) {
        auto mark = DropWatermark::make(1000, timers);
        std::atomic<int> returned{0};
        mark->armStallBound(50'000'000, [] {});
        std::vector<std::thread> waiters;
        for (int w = 0; w < 8; ++w) {
            waiters.emplace_back([&, w] {
                // The thresholds run from 0 to 840, all within the 1000 bytes the feeder records.
                // Odd waiters get a limit 5,000 times shorter, so they may give up while the bytes
                // are still coming. w is captured by value because the loop changes it while the
                // threads run.
                mark->awaitDurable(static_cast<uint64_t>(w) * 120, (w % 2) ? 1'000'000 : 5'000'000'000ull);
                ++returned;
            });
        }
        std::thread feeder([&] {
            for (int c = 0; c < 10; ++c)
                mark->recordAccepted(100);
            // The ending alternates by two and the check below by three, so both endings meet both
            // checks: round 0 fails and disarms, round 3 completes and disarms.
            if (round % 2)
                mark->markComplete();
            else
                mark->markFailed();
        });
        feeder.join();
        for (auto& waiter : waiters)
            waiter.join();
        EXPECT_EQ(returned.load(), 8);
        // Every reader has returned, so none of theirs is left. The stall watch runs on a thread of its
        // own that may still be between registering its wait and seeing the transfer end; it leaves by
        // itself then, and disarming joins it, after which the count is exact.
        if (round % 3 == 0) {
            mark->disarmStallBound();
            EXPECT_EQ(mark->pendingWaiterCount(), 0u);
        } else {
            EXPECT_TRUE(testsupport::waitFor([&] { return mark->pendingWaiterCount() == 0; }))
                << mark->pendingWaiterCount() << " still registered";
        }
    }
}
