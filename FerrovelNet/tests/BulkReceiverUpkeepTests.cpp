/*
 * Drives a BulkReceiver through its upkeep: idle reaping, cancelling by kind, dropping pulls from
 * memory, and sweeping and counting the partial files that pulls leave on disk. The fixture feeds
 * a receiver start, chunk and end records, and the receiver reads its time from the fixture's
 * clock, so a test moves time by changing that field. Outcomes come back through the failure and
 * completion callbacks and through the files in the pull folder. Steps within a test build on the
 * transfers, files and clock left by earlier steps, so their order matters.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

namespace fs = std::filesystem;
using bulktest::patternBytes;

struct BulkUpkeep : ::testing::Test {
    platform::testing::TemporaryFolder temp;
    fs::path root = temp.path() / "recv";
    fs::path pulls = temp.path() / "pulls";
    // Starts well above zero, so a test can step it back without wrapping the unsigned value.
    uint64_t clock = 1'000 * second;
    std::unique_ptr<BulkReceiver> receiver;
    std::vector<std::pair<uint64_t, std::string>> failures;
    int completions = 0;

    // Replaces any current receiver, so a test can call it again to switch pull roots. The clock
    // lambda reads the field at each call, and the callbacks write straight into the fixture.
    void make(std::optional<fs::path> pullRoot) {
        receiver = std::make_unique<BulkReceiver>(
            root, pullRoot, true, 1 << 20, 16, [this] { return clock; },
            std::make_shared<platform::PosixFileCalls>());
        receiver->setOnFailed([this](uint64_t id, const std::string& reason, uint64_t, BulkOrigin, uint64_t,
                                     uint32_t) { failures.emplace_back(id, reason); });
        receiver->setOnComplete([this](uint64_t, uint64_t, uint32_t, uint32_t, const fs::path&,
                                       const std::string&, BulkOrigin, uint64_t,
                                       uint32_t) { ++completions; });
    }
    void SetUp() override { make(pulls); }

    // The offer and index make this a pull and name its partial: offer 7, index 0 gives
    // .ferrovel-7-0.partial in the pull folder.
    void startPull(uint64_t id, uint64_t offer, uint32_t index, uint64_t total = 1'000'000,
                   const std::string& relPath = "clip.bin") {
        receiver->handle(
            BulkStart{id, 1, 1, 0, relPath, "public.data", total, BulkOrigin::clipboard, offer, index});
    }
    void startPlain(uint64_t id, uint64_t total = 1'000'000) {
        receiver->handle(BulkStart{id, 1, 1, 0, "plain" + std::to_string(id), "public.data", total,
                                   BulkOrigin::drag, 0, 0});
    }
    // Sorts the reports, so a test does not depend on the order in which the receiver ends its
    // transfers.
    std::vector<std::string> failureReasons() const {
        std::vector<std::string> out;
        for (const auto& f : failures)
            out.push_back(std::to_string(f.first) + " " + f.second);
        std::sort(out.begin(), out.end());
        return out;
    }
    void partial(const std::string& name, size_t size = 10, const fs::path& folder = {}) {
        bulktest::writeFile((folder.empty() ? pulls : folder) / name, patternBytes(size));
    }
    bool present(const std::string& name) const { return fs::exists(pulls / name); }
};

TEST_F(BulkUpkeep, EndsOpenTransfersAsEachOperationSays) {
    SCOPED_TRACE("nothing open: nothing happens");
    receiver->cancelAll("x");
    receiver->reapIdleTransfers(0);
    receiver->cancelNonPullTransfers("x");
    receiver->dropPullTransfersFromMemory();
    EXPECT_TRUE(failures.empty());

    startPlain(1);
    startPull(2, 7, 0);
    // Both transfers started at second 1000. At 1119 they have been idle for 119 seconds, still
    // within the default timeout.
    clock += 119 * second;
    receiver->reapIdleTransfers(BulkReceiver::defaultIdleTimeoutNanos);
    EXPECT_TRUE(failures.empty());
    receiver->handle(BulkChunk{1, 0, patternBytes(100)});  // keeps transfer 1 fresh
    // At second 1120 transfer 2 has been idle for 120 seconds and is reaped, while the chunk at
    // 1119 leaves transfer 1 idle for just 1 second.
    clock += 1 * second;
    receiver->reapIdleTransfers(BulkReceiver::defaultIdleTimeoutNanos);
    EXPECT_EQ(failureReasons(), std::vector<std::string>{"2 idle timeout"});
    EXPECT_FALSE(present(".ferrovel-7-0.partial"));

    SCOPED_TRACE("a stamp later than now is never idle; a timeout of 0 reaps the rest");
    clock += 20 * second;
    startPlain(3);
    // The clock goes from 1140 back to 1130. Transfer 1, last stamped at 1119, is 11 seconds old;
    // for transfer 3 a plain unsigned subtraction would wrap to a huge age and reap it.
    clock -= 10 * second;  // transfer 3's stamp now lies in the future
    failures.clear();
    receiver->reapIdleTransfers(0);
    EXPECT_EQ(failureReasons(), std::vector<std::string>{"1 idle timeout"});
    failures.clear();
    // At 1140 transfer 3 has an age of 0, and an age equal to the timeout is enough to reap it.
    clock += 10 * second;
    receiver->reapIdleTransfers(0);
    EXPECT_EQ(failureReasons(), std::vector<std::string>{"3 idle timeout"});

    SCOPED_TRACE("non-pull transfers end, a pull keeps being written");
    failures.clear();
    startPlain(4);
    startPull(5, 8, 1, 200);
    receiver->cancelNonPullTransfers("bulk channel replaced (redial 1) \u2014 closed");
    EXPECT_EQ(failureReasons(), std::vector<std::string>{"4 bulk channel replaced (redial 1) \u2014 closed"});
    const Bytes bytes = patternBytes(200);
    receiver->handle(BulkChunk{5, 0, bytes});
    auto digest = platform::SHA256::hash(bytes);
    // Completing with the digest of the 200 bytes shows that pull 5 kept its state through the
    // cancellation.
    receiver->handle(BulkEnd{5, Bytes(digest.begin(), digest.end())});
    EXPECT_EQ(completions, 1);

    SCOPED_TRACE("dropped from memory: the partial stays, counted, and cancelAll leaves it");
    failures.clear();
    startPull(6, 9, 2);
    receiver->handle(BulkChunk{6, 0, patternBytes(262'144)});
    receiver->dropPullTransfersFromMemory();
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(receiver->partialByteCount(9, 2), 262'144u);
    // Had this chunk been written, the count below would be 262,154.
    receiver->handle(BulkChunk{6, 1, patternBytes(10)});  // ignored: no open transfer
    receiver->cancelAll("channel torn down");
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(present(".ferrovel-9-2.partial"));
    EXPECT_EQ(receiver->partialByteCount(9, 2), 262'144u);
    EXPECT_EQ(receiver->retainedPullPartialURLs(), std::vector<fs::path>{pulls / ".ferrovel-9-2.partial"});

    SCOPED_TRACE("cancelAll ends everything open");
    startPlain(10);
    startPull(11, 12, 0);
    receiver->cancelAll("bulk channel lost, no redial \u2014 gone");
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_FALSE(present(".ferrovel-12-0.partial"));
}

TEST_F(BulkUpkeep, ReadsTheOfferIDOfAPartialName) {
    struct Case {
        const char* name;
        std::optional<uint64_t> offer;
    };
    // The offer is the number between the prefix and the next hyphen. It must fit 64 bits, so the
    // largest value parses and one more gives nothing. A leading plus is accepted; missing digits,
    // a missing second hyphen or another suffix give nothing.
    const Case cases[] = {
        {".ferrovel-7-2.partial", 7},
        {".ferrovel-18446744073709551615-0.partial", UINT64_MAX},
        {".ferrovel-18446744073709551616-0.partial", std::nullopt},
        {".ferrovel-+5-1.partial", 5},
        {".ferrovel-x7-2.partial", std::nullopt},
        {".ferrovel--2.partial", std::nullopt},
        {".ferrovel-7.partial", std::nullopt},
        {".ferrovel-7-2.part", std::nullopt},
        {".bulk-7.partial", std::nullopt},
        {".ferrovel-.partial", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BulkReceiver::pullPartialOfferID(c.name), c.offer);
    }
}

TEST_F(BulkUpkeep, SweepsRetainedPartialsByAgePendingOffersAndFlight) {
    const uint64_t grace = BulkReceiver::defaultPullPartialGraceNanos;
    partial(".ferrovel-1-0.partial");
    partial(".ferrovel-2-0.partial");       // its offer is pending
    partial(".ferrovel-abc-0.partial");     // no numeric offer
    partial(".ferrovel-nohyphen.partial");  // no hyphen
    partial("unrelated.txt");
    fs::create_directories(pulls / "folder");
    partial(".ferrovel-4-0.partial", 33, pulls / "folder");  // in a subfolder

    // The grace period runs from the first sweep that sees a file, so this call deletes nothing
    // and just starts the ages.
    receiver->sweepOrphanedPullPartials({2}, grace);  // first seen at t
    const uint64_t t = clock;
    clock = t + grace - 1;
    receiver->sweepOrphanedPullPartials({2}, grace);
    EXPECT_TRUE(present(".ferrovel-1-0.partial"));
    clock = t + grace;
    receiver->sweepOrphanedPullPartials({2}, grace);
    EXPECT_FALSE(present(".ferrovel-1-0.partial"));
    EXPECT_TRUE(present(".ferrovel-2-0.partial"));
    EXPECT_TRUE(present(".ferrovel-abc-0.partial"));
    EXPECT_TRUE(present(".ferrovel-nohyphen.partial"));
    EXPECT_TRUE(present("unrelated.txt"));
    EXPECT_TRUE(fs::exists(pulls / "folder/.ferrovel-4-0.partial"));
    // The sweep stays at the top level of the pull folder, while the byte count also searches
    // subfolders and finds these 33 bytes.
    EXPECT_EQ(receiver->partialByteCount(4, 0), 33u);

    SCOPED_TRACE("once its offer is no longer pending, an aged partial goes at the next sweep");
    // Partial 2-0 kept ageing from t while its offer was pending, so it gets no further grace.
    receiver->sweepOrphanedPullPartials({}, grace);
    EXPECT_FALSE(present(".ferrovel-2-0.partial"));
    receiver->sweepOrphanedPullPartials({}, 0);
    EXPECT_TRUE(present(".ferrovel-abc-0.partial"));

    SCOPED_TRACE("a vanished partial's age starts again");
    partial(".ferrovel-5-0.partial");
    receiver->sweepOrphanedPullPartials({}, grace);  // first seen now
    // Moving the file away and back keeps its name and contents, so the sweep in between is what
    // resets its age.
    fs::rename(pulls / ".ferrovel-5-0.partial", temp.path() / "aside");
    clock += grace;
    receiver->sweepOrphanedPullPartials({}, grace);  // not listed: entry forgotten
    fs::rename(temp.path() / "aside", pulls / ".ferrovel-5-0.partial");
    receiver->sweepOrphanedPullPartials({}, grace);  // first seen again now
    EXPECT_TRUE(present(".ferrovel-5-0.partial"));
    clock += grace;
    receiver->sweepOrphanedPullPartials({}, grace);
    EXPECT_FALSE(present(".ferrovel-5-0.partial"));

    SCOPED_TRACE("grace 0 deletes at the first sweep, but never a partial in flight");
    partial(".ferrovel-6-0.partial");
    startPull(20, 8, 0, 100);  // creates .ferrovel-8-0.partial, in flight
    receiver->sweepOrphanedPullPartials({}, 0);
    EXPECT_FALSE(present(".ferrovel-6-0.partial"));
    EXPECT_TRUE(present(".ferrovel-8-0.partial"));
    clock += grace * 10;
    receiver->sweepOrphanedPullPartials({}, 0);
    EXPECT_TRUE(present(".ferrovel-8-0.partial"));
    EXPECT_TRUE(failures.empty());
}

TEST_F(BulkUpkeep, CountsPartialBytesWithoutFollowingLinks) {
    EXPECT_EQ(receiver->partialByteCount(1, 0), 0u);
    fs::create_directories(pulls / "a/b");
    partial(".ferrovel-1-0.partial", 77, pulls / "a/b");
    EXPECT_EQ(receiver->partialByteCount(1, 0), 77u);

    SCOPED_TRACE("a link loop and a link out of the root");
    // The loop leads back to the pull root; following it could count the 77 bytes again or never
    // end.
    fs::create_directory_symlink(pulls, pulls / "a/loop");
    fs::create_directories(temp.path() / "outside");
    partial(".ferrovel-2-0.partial", 55, temp.path() / "outside");
    fs::create_directory_symlink(temp.path() / "outside", pulls / "out");
    EXPECT_EQ(receiver->partialByteCount(2, 0), 0u);
    EXPECT_EQ(receiver->partialByteCount(1, 0), 77u);
    // Here the link itself bears the name of a partial, and the 55 bytes of its target must still
    // not count.
    fs::create_symlink(temp.path() / "outside/.ferrovel-2-0.partial", pulls / ".ferrovel-2-0.partial");
    EXPECT_EQ(receiver->partialByteCount(2, 0), 0u);
}

TEST_F(BulkUpkeep, AnUnusablePullRootListsAndSweepsNothing) {
    fs::create_directories(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
    partial(".ferrovel-1-0.partial", 10, temp.path() / "real");
    // The new pull root is itself a link, so it is refused even though the folder behind it exists
    // and holds a partial.
    make(temp.path() / "linked");
    EXPECT_TRUE(receiver->retainedPullPartialURLs().empty());
    receiver->sweepOrphanedPullPartials({}, 0);
    EXPECT_TRUE(fs::exists(temp.path() / "real/.ferrovel-1-0.partial"));
    startPull(1, 1, 0, 10);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].second, "destination root unavailable");
}

}  // namespace
}  // namespace ferrovel
