/*
 * Feeds records straight into a receiver, with no channel between, and checks what it reports and
 * what it leaves on disk. The fixture builds the receiver on two folders in a temporary place,
 * with file calls that can be made to fail, and its callbacks note failures, refusals, completions
 * and progress in vectors. The work happens within handle(), so the tests look at vectors and
 * folders as soon as it returns. Data goes to a partial file first and gets its final name at the
 * end record, which is why so many tests look for leftover partials and folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using Call = platform::FileCalls::Call;
using bulktest::patternBytes;

// The arguments of one failure callback. The defaulted comparison covers all six fields, so a test
// can check a whole report at once.
struct Failure {
    uint64_t transferID;
    std::string reason;
    uint64_t batchID;
    BulkOrigin origin;
    uint64_t pullOfferID;
    uint32_t pullFileIndex;
    bool operator==(const Failure&) const = default;
};
// The part of a completion report that the tests check; the callback drops its other arguments.
struct Completion {
    uint64_t transferID;
    fs::path url;
    uint64_t pullOfferID;
    uint32_t pullFileIndex;
};

// Copies the fixed-size digest into Bytes, the type an end record carries.
Bytes digestOf(const Bytes& bytes) {
    auto d = platform::SHA256::hash(bytes);
    return Bytes(d.begin(), d.end());
}

// Builds a start record that is a plain drag of batch 9 unless told otherwise. A clipboard start
// with a nonzero pullOfferID is a pull; with 0 it is an ordinary clipboard transfer. batchID comes
// last here but second in the record.
BulkStart startOf(uint64_t id, const std::string& relPath, uint64_t total,
                  BulkOrigin origin = BulkOrigin::drag, uint64_t pullOfferID = 0, uint32_t pullFileIndex = 0,
                  uint64_t batchID = 9) {
    return BulkStart{id, batchID, 1, 0, relPath, "public.data", total, origin, pullOfferID, pullFileIndex};
}

// The records of one whole file, in 262,144-byte chunks from seq.
std::vector<BulkRecord> chunksOf(uint64_t id, const Bytes& bytes, size_t from = 0, uint32_t seq = 0) {
    std::vector<BulkRecord> out;
    // The last chunk is cut to what is left: 300,000 bytes give 262,144 and 37,856. Empty input
    // gives no chunks at all.
    for (size_t at = from; at < bytes.size(); at += 262'144, ++seq)
        out.push_back(
            BulkChunk{id, seq,
                      Bytes(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 262'144)))});
    return out;
}

// Lists files and folders below folder by relative path, dot files such as partials included.
// Directory order is unspecified, so the result is sorted for comparing. A missing folder gives an
// empty list, so it compares equal to an empty one.
std::vector<std::string> listAll(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder))
        return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(entry.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

struct BulkReceive : ::testing::Test {
    platform::testing::TemporaryFolder temp;
    // Neither folder is made here. Tests rely on the receiver to create them, as those that call
    // fs::create_directory(root / "real") right after make() need root to be there.
    fs::path root = temp.path() / "recv";
    fs::path pulls = temp.path() / "pulls";
    // The receiver is handed this pointer when it is made, so a replacement has to be set before
    // make().
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    uint64_t clock = 1'000;
    std::unique_ptr<BulkReceiver> receiver;
    std::vector<Failure> failures;
    std::vector<std::pair<uint64_t, uint64_t>> rejects;
    std::vector<Completion> completions;
    // Transfer ID, batch ID, bytes received and declared total, in that order.
    std::vector<std::array<uint64_t, 4>> progress;

    // Makes a fresh receiver and hooks up the callbacks. An empty pullRoot stands for the
    // fixture's pulls folder, not for having none, so a test without a pull root must build its
    // receiver itself. The default cap of 33,554,432 bytes is 32 MiB.
    void make(bool autoAccept = true, uint64_t cap = 33'554'432, int64_t maxConcurrent = 16,
              std::optional<fs::path> pullRoot = std::nullopt,
              std::optional<fs::path> receiveRoot = std::nullopt) {
        receiver = std::make_unique<BulkReceiver>(
            receiveRoot.value_or(root), pullRoot ? pullRoot : pulls, autoAccept, cap, maxConcurrent,
            [this] { return clock; }, files);
        receiver->setOnFailed([this](uint64_t id, const std::string& reason, uint64_t batch,
                                     BulkOrigin origin, uint64_t offer, uint32_t index) {
            failures.push_back({id, reason, batch, origin, offer, index});
        });
        receiver->setOnReject([this](uint64_t id, uint64_t batch) {
            // A refusal is told before its failure.
            rejects.emplace_back(id, batch);
            // At the first refusal there are 0 failures and 1 reject, and 0 + 1 = 1 holds; had the
            // failure been told first, it would be 2 against 1. The count works only while both
            // lists keep step, so tests that go on after a refusal clear both.
            EXPECT_EQ(failures.size() + 1, rejects.size() + countFailuresWithoutReject);
        });
        receiver->setOnComplete([this](uint64_t id, uint64_t, uint32_t, uint32_t, const fs::path& url,
                                       const std::string&, BulkOrigin, uint64_t offer, uint32_t index) {
            completions.push_back({id, url, offer, index});
        });
        receiver->setOnProgress(
            [this](uint64_t id, uint64_t batch, uint64_t received, uint64_t total, uint64_t, uint32_t) {
                progress.push_back({id, batch, received, total});
            });
    }
    // Added to the rejects in the check above, to allow for failures that had no refusal of their
    // own.
    size_t countFailuresWithoutReject = 0;

    void send(const std::vector<BulkRecord>& records) {
        for (const auto& r : records)
            receiver->handle(r);
    }
    // Start, chunks and end of a whole file.
    void sendFile(uint64_t id, const std::string& relPath, const Bytes& bytes,
                  BulkOrigin origin = BulkOrigin::drag, uint64_t offer = 0, uint32_t index = 0) {
        receiver->handle(startOf(id, relPath, bytes.size(), origin, offer, index));
        // An empty file has no chunks, so its end comes right after its start.
        send(chunksOf(id, bytes));
        receiver->handle(BulkEnd{id, digestOf(bytes)});
    }
    // Gives an empty string when nothing failed, so it can be streamed into the message of an
    // assertion that expects success.
    std::string lastReason() const { return failures.empty() ? "" : failures.back().reason; }
};

TEST_F(BulkReceive, ReceivesFilesIntoTheirFoldersWithPrivateModesAndTheQuarantineMark) {
    make();
    const Bytes a = patternBytes(600'000), b = patternBytes(10, 2);
    sendFile(1, "Photos/sub/a.bin", a);
    // The "." and the doubled slash are dropped, not refused: the file lands at a/b/c.txt.
    sendFile(2, "a/./b//c.txt", b, BulkOrigin::notchDrop);
    sendFile(3, "empty", {});
    ASSERT_TRUE(failures.empty()) << lastReason();
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(completions[0].url, root / "Photos/sub/a.bin");
    EXPECT_EQ(completions[1].url, root / "a/b/c.txt");
    EXPECT_EQ(bulktest::readFile(root / "Photos/sub/a.bin"), a);
    EXPECT_EQ(bulktest::readFile(root / "a/b/c.txt"), b);
    EXPECT_EQ(receiver->lastCompletedURL(), root / "empty");
    EXPECT_EQ(listAll(root), (std::vector<std::string>{"Photos", "Photos/sub", "Photos/sub/a.bin", "a", "a/b",
                                                       "a/b/c.txt", "empty"}));
    for (const auto& rel : {"Photos", "Photos/sub", "a", "a/b"})
        EXPECT_EQ(platform::testing::modeOf(root / rel), 0700u) << rel;
    for (const auto& rel : {"Photos/sub/a.bin", "a/b/c.txt", "empty"})
        EXPECT_EQ(platform::testing::modeOf(root / rel), 0600u) << rel;
    EXPECT_EQ(platform::testing::modeOf(root), 0700u);
    // The last progress is that of transfer 2, since the empty file sent no chunk and so reported
    // none.
    EXPECT_EQ((progress.back()), (std::array<uint64_t, 4>{2, 9, 10, 10}));

    char value[64] = {};
    ssize_t n =
        ::getxattr((root / "a/b/c.txt").c_str(), BulkReceiver::quarantineAttribute, value, sizeof value);
    // Skipping ends the test here, so the attribute is read after everything else has been
    // checked.
    if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
        GTEST_SKIP() << "no user attributes on this file system";
    // The value is stored without a closing NUL, so its 23 characters are compared by length.
    ASSERT_EQ(n, 23);
    EXPECT_EQ(std::string(value, 23), "0083;00000000;Ferrovel;");
}

TEST_F(BulkReceive, RefusesStartsAtEachGateInOrder) {
    // One start and what must come of it. setup makes the receiver itself, because the cases
    // differ in how it is built; rejected tells whether the refusal callback is expected besides
    // the failure.
    struct Case {
        const char* what;
        std::function<void(BulkReceive&)> setup;
        BulkStart start;
        const char* reason;  // null: accepted
        bool rejected;
    };
    // A single component, so its length is what is wrong with it and not its depth.
    const std::string longPath(4097, 'a');
    std::string deep;
    // Seventeen components, "d/d/...", but just 33 bytes, so the depth is what gets it refused.
    for (int i = 0; i < 17; ++i)
        deep += (i ? "/d" : "d");
    auto accepting = [](BulkReceive& t) { t.make(); };
    const Case cases[] = {
        {"manual accept", [](BulkReceive& t) { t.make(false); }, startOf(1, "f", 5),
         "manual accept not supported", false},
        {"pull not requested",
         [](BulkReceive& t) {
             t.make();
             // The start asks for offer 7, file 2: the offer matches and the file index does not,
             // so both have to be compared.
             t.receiver->setIsRequestedPull(
                 [](uint64_t offer, uint32_t index) { return offer == 7 && index == 1; });
         },
         startOf(1, "f", 5, BulkOrigin::clipboard, 7, 2), "pull this Mac did not request", true},
        {"accept gate",
         [](BulkReceive& t) {
             t.make();
             t.receiver->setShouldAcceptBulk([](BulkOrigin, uint64_t total, bool) { return total < 5; });
         },
         startOf(1, "f", 5), "rejected by receive-accept gate", true},
        {"clipboard at the cap", [](BulkReceive& t) { t.make(true, 100); },
         startOf(1, "f", 100, BulkOrigin::clipboard), nullptr, false},
        {"clipboard one byte over the cap", [](BulkReceive& t) { t.make(true, 100); },
         startOf(1, "f", 101, BulkOrigin::clipboard), "clipboard payload exceeds cap", true},
        {"a pull ignores the cap", [](BulkReceive& t) { t.make(true, 100); },
         startOf(1, "f", 101, BulkOrigin::clipboard, 7, 2), nullptr, false},
        {"space one byte short",
         [](BulkReceive& t) {
             t.make();
             // 99 bytes free for a file of 100.
             t.receiver->setAvailableCapacity([](const fs::path&) { return std::optional<uint64_t>(99); });
         },
         startOf(1, "f", 100), "insufficient space", true},
        {"space unknown",
         [](BulkReceive& t) {
             t.make();
             // When free space cannot be told, the start is let through.
             t.receiver->setAvailableCapacity([](const fs::path&) { return std::optional<uint64_t>(); });
         },
         startOf(1, "f", 100), nullptr, false},
        {"space is checked for a clipboard transfer too",
         [](BulkReceive& t) {
             t.make();
             t.receiver->setAvailableCapacity([](const fs::path&) { return std::optional<uint64_t>(0); });
         },
         startOf(1, "f", 100, BulkOrigin::clipboard), "insufficient space", true},
        // The volume under test need not have 64 GiB free.
        {"a drag representation at the drag cap",
         [](BulkReceive& t) {
             t.make();
             t.receiver->setAvailableCapacity(
                 [](const fs::path&) { return std::optional<uint64_t>(1ull << 40); });
         },
         startOf(1, "f", uint64_t{1} << 36, BulkOrigin::nativeDragRepresentation), nullptr, false},
        {"a drag representation over the drag cap", accepting,
         startOf(1, "f", (uint64_t{1} << 36) + 1, BulkOrigin::nativeDragRepresentation),
         "drag representation exceeds cap", true},
        {"the volume's real free space", accepting, startOf(1, "f", uint64_t{1} << 62), "insufficient space",
         true},
        {"duplicate ID",
         [](BulkReceive& t) {
             t.make();
             // Leaves transfer 1 open, so the tested start brings an ID in use with a different
             // path.
             t.receiver->handle(startOf(1, "first", 5));
         },
         startOf(1, "second", 5), "duplicate transferID", false},
        {"16 open",
         [](BulkReceive& t) {
             t.make();
             // IDs 100 to 115 fill the sixteen slots that make() allows by default.
             for (uint64_t id = 100; id < 116; ++id)
                 t.receiver->handle(startOf(id, "f" + std::to_string(id), 5));
         },
         startOf(1, "f", 5), "too many concurrent transfers", false},
        {"traversal", accepting, startOf(1, "a/../b", 5), "invalid relPath", false},
        {"absolute", accepting, startOf(1, "/etc/passwd", 5), "invalid relPath", false},
        {"empty", accepting, startOf(1, "", 5), "invalid relPath", false},
        {"NUL", accepting, startOf(1, std::string("a\0b", 3), 5), "invalid relPath", false},
        {"4,097 bytes", accepting, startOf(1, longPath, 5), "invalid relPath", false},
        {"17 components", accepting, startOf(1, deep, 5), "invalid relPath", false},
        {"a component linked outside",
         [](BulkReceive& t) {
             // The receiver comes first, since the link is placed in the root that it creates.
             t.make();
             fs::create_directory(t.temp.path() / "outside");
             fs::create_directory_symlink(t.temp.path() / "outside", t.root / "out");
         },
         startOf(1, "out/f", 5), "destination escapes root", false},
        {"a component linked inside the root",
         [](BulkReceive& t) {
             t.make();
             // The target lies inside the root and the start is refused all the same: what counts
             // is that a component is a link, not where it leads.
             fs::create_directory(t.root / "real");
             fs::create_directory_symlink(t.root / "real", t.root / "alias");
         },
         startOf(1, "alias/f", 5), "destination escapes root", false},
        {"a component that is a file",
         [](BulkReceive& t) {
             t.make();
             bulktest::writeFile(t.root / "plain", {1});
         },
         startOf(1, "plain/f", 5), "destination escapes root", false},
        {"a linked root",
         [](BulkReceive& t) {
             // The link has to exist before the receiver is made, because it is passed as the
             // receive root.
             fs::create_directory(t.temp.path() / "target");
             fs::create_directory_symlink(t.temp.path() / "target", t.temp.path() / "linked");
             t.make(true, 33'554'432, 16, std::nullopt, t.temp.path() / "linked");
         },
         startOf(1, "f", 5), "destination root unavailable", false},
        {"a taken partial name",
         [](BulkReceive& t) {
             t.make();
             // An ordinary transfer writes to .bulk-<transfer ID>.partial in the destination
             // folder. A file already under that name is not taken over, as it would be for a
             // pull.
             bulktest::writeFile(t.root / ".bulk-1.partial", {1, 2, 3});
         },
         startOf(1, "f", 5), "could not create partial file", false},
        {"a pull partial that is a link",
         [](BulkReceive& t) {
             t.make();
             bulktest::writeFile(t.temp.path() / "elsewhere", {1, 2, 3});
             // A pull's partial is named by offer and file index, not by transfer ID, so that a
             // later transfer can find and resume it. Here the name leads to a file elsewhere,
             // which must not be opened through it.
             fs::create_symlink(t.temp.path() / "elsewhere", t.pulls / ".ferrovel-7-2.partial");
         },
         startOf(1, "f", 5, BulkOrigin::clipboard, 7, 2), "could not reopen pull partial", false},
        {"a pull partial that cannot be measured",
         [](BulkReceive& t) {
             t.make();
             bulktest::writeFile(t.pulls / ".ferrovel-7-2.partial", {1, 2, 3});
             // The partial itself is in order, but its size cannot be read; the check of the pulls
             // folder shows that it is kept.
             t.files->failCall(Call::lseek, EIO);
         },
         startOf(1, "f", 5, BulkOrigin::clipboard, 7, 2), "could not measure pull partial", false},
        {"a lost insertion race",
         [](BulkReceive& t) {
             // With one slot, the start that gets its entry in first wins. The limit must
             // therefore be checked again after the partial is made, since the first check passed
             // while the slot was still free.
             t.make(true, 33'554'432, 1);
             // While the first start creates its partial, a second start takes the last slot.
             t.files->beforeCall(Call::fsetxattr, [&t] { t.receiver->handle(startOf(2, "other", 5)); });
         },
         startOf(1, "f", 5), "duplicate or concurrency limit", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::remove_all(pulls);
        fs::remove_all(temp.path() / "outside");
        fs::remove_all(temp.path() / "target");
        fs::remove(temp.path() / "linked");
        // Drops whatever fault or hook the last case armed. This has to precede setup, which makes
        // the receiver with it.
        files = std::make_shared<platform::FaultyFileCalls>();
        failures.clear();
        rejects.clear();
        c.setup(*this);
        // Taken after setup, so files and reports that setup brought about are not laid to the
        // tested start.
        const auto before = listAll(root);
        const auto pullsBefore = listAll(pulls);
        const size_t failuresBefore = failures.size(), rejectsBefore = rejects.size();
        platform::LogCapture log;
        receiver->handle(c.start);
        // An accepted transfer is simply left open; the next case replaces the receiver.
        if (!c.reason) {
            EXPECT_EQ(failures.size(), failuresBefore) << lastReason();
            continue;
        }
        ASSERT_EQ(failures.size(), failuresBefore + 1);
        // The offer and file index are reported for failures of the partial file, and are 0 for
        // the others. A pull 7/2 that was not requested reports 0/0, while one whose partial
        // cannot be reopened reports 7/2.
        EXPECT_EQ(
            failures.back(),
            (Failure{
                1, c.reason, 9, c.start.origin,
                std::string(c.reason).find("partial") != std::string::npos ? c.start.pullOfferID : 0,
                std::string(c.reason).find("partial") != std::string::npos ? c.start.pullFileIndex : 0}));
        EXPECT_EQ(rejects.size(), rejectsBefore + (c.rejected ? 1 : 0));
        EXPECT_TRUE(log.contains(std::string("bulk receive aborted: transfer=1 reason=") + c.reason));
        // The race is left out because the start that won it is still open and has its own partial
        // on disk.
        if (std::string(c.reason) != "duplicate or concurrency limit") {
            // Nothing of a refused start is left on disk (folders it made aside).
            auto after = listAll(root);
            std::erase_if(after, [&](const std::string& p) { return fs::is_directory(root / p); });
            auto expected = before;
            std::erase_if(expected, [&](const std::string& p) { return fs::is_directory(root / p); });
            EXPECT_EQ(after, expected);
            // Compared without leaving folders out, so a partial that was there before a refused
            // pull has to be there still.
            EXPECT_EQ(listAll(pulls), pullsBefore);
        }
    }
}

// Refusing the second start must leave the open transfer under that ID as it was, its path, total
// and partial included.
TEST_F(BulkReceive, TheFirstTransferKeepsGoingAfterARefusedDuplicate) {
    make();
    const Bytes bytes = patternBytes(300'000);
    receiver->handle(startOf(1, "first", bytes.size()));
    receiver->handle(startOf(1, "second", 5));
    send(chunksOf(1, bytes));
    receiver->handle(BulkEnd{1, digestOf(bytes)});
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].url, root / "first");
    EXPECT_EQ(bulktest::readFile(root / "first"), bytes);
    // Neither a partial nor anything named by the refused start remains.
    EXPECT_EQ(listAll(root), std::vector<std::string>{"first"});
}

TEST_F(BulkReceive, AbortsATransferOnABadChunkOrEnd) {
    const Bytes bytes = patternBytes(600'000);
    const Bytes digest = digestOf(bytes);
    auto chunks = chunksOf(1, bytes);  // seq 0 and 1 of 262,144, seq 2 of 75,712
    struct Case {
        const char* what;
        // Runs after the start, so a fault hits the data or the promotion and not the making of
        // the partial.
        std::function<void(BulkReceive&)> prepare;
        std::vector<BulkRecord> records;
        const char* reason;
    };
    // "One byte over" brings the count to 524,288 + 75,713 = 600,001 against a total of 600,000,
    // while "short at end" stops at 524,288. The failed write lets one write pass first, and the
    // chunks sent after it must not bring a second failure.
    const Case cases[] = {
        {"a gap", nullptr, {chunks[0], chunks[2]}, "sequence gap"},
        {"a repeat", nullptr, {chunks[0], chunks[0]}, "sequence gap"},
        {"an empty chunk mid-file", nullptr, {chunks[0], BulkChunk{1, 1, {}}}, "empty chunk mid-transfer"},
        {"one byte over",
         nullptr,
         {chunks[0], chunks[1], BulkChunk{1, 2, patternBytes(75'713)}},
         "byte count exceeds declared total"},
        {"short at end", nullptr, {chunks[0], chunks[1], BulkEnd{1, digest}}, "byte count mismatch at end"},
        {"a wrong digest",
         nullptr,
         {chunks[0], chunks[1], chunks[2], BulkEnd{1, Bytes(32, 0)}},
         "sha256 mismatch"},
        {"a digest of the wrong length",
         nullptr,
         {chunks[0], chunks[1], chunks[2], BulkEnd{1, Bytes(digest.begin(), digest.begin() + 31)}},
         "sha256 mismatch"},
        {"a failed write", [](BulkReceive& t) { t.files->failCall(Call::write, ENOSPC, 1); }, chunks,
         "write failed"},
        {"a failed flush to disk",
         [](BulkReceive& t) { t.files->failCall(Call::fsync, EIO); },
         {chunks[0], chunks[1], chunks[2], BulkEnd{1, digest}},
         "write failed"},
        {"a failed rename",
         [](BulkReceive& t) { t.files->failCall(Call::renameAt, EIO); },
         {chunks[0], chunks[1], chunks[2], BulkEnd{1, digest}},
         "promote failed"},
        {"a cancel", nullptr, {chunks[0], BulkCancel{1, 9}}, "canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        // A fault left over from the last case would otherwise strike this one.
        files = std::make_shared<platform::FaultyFileCalls>();
        failures.clear();
        completions.clear();
        make();
        // The path has a folder of its own, so the clean-up of folders is tested along with that
        // of the partial.
        receiver->handle(startOf(1, "dir/file.bin", bytes.size()));
        if (c.prepare)
            c.prepare(*this);
        send(c.records);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], (Failure{1, c.reason, 9, BulkOrigin::drag, 0, 0}));
        EXPECT_TRUE(completions.empty());
        EXPECT_EQ(listAll(root), std::vector<std::string>{});  // the partial is gone, and its folder
        // Anything further for that ID is ignored.
        send({chunks[0], BulkEnd{1, digest}});
        EXPECT_EQ(failures.size(), 1u);
        // Aborting an ID that is no longer open returns false.
        EXPECT_FALSE(receiver->abort(1, "again"));
    }
}

TEST_F(BulkReceive, IgnoresRecordsOfNoOpenTransferAndAcceptsAnEmptyChunkAtTheEnd) {
    make();
    platform::LogCapture log;
    // These may be the tail of a transfer that has already ended, so they bring neither a failure
    // nor a log line.
    send({BulkChunk{5, 0, {1}}, BulkEnd{5, Bytes(32)}, BulkCancel{5, 9}});
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(log.contains("bulk receive aborted"));
    receiver->handle(startOf(6, "zero", 0));
    // An empty chunk is an error while bytes are still due; here the count of 0 already equals the
    // total of 0, so it is taken and even reports progress.
    receiver->handle(BulkChunk{6, 0, {}});
    receiver->handle(BulkEnd{6, digestOf({})});
    EXPECT_EQ((progress), (std::vector<std::array<uint64_t, 4>>{{6, 9, 0, 0}}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(fs::file_size(root / "zero"), 0u);
}

TEST_F(BulkReceive, CancelsAWholeBatch) {
    make();
    receiver->handle(startOf(1, "a", 10, BulkOrigin::drag, 0, 0, 9));
    receiver->handle(startOf(2, "b", 10, BulkOrigin::drag, 0, 0, 9));
    receiver->handle(startOf(3, "c", 10, BulkOrigin::drag, 0, 0, 8));
    // Transfer ID 0 stands for the whole batch: 1 and 2 of batch 9 go, and 3 of batch 8 stays
    // open.
    receiver->handle(BulkCancel{0, 9});
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& f : failures)
        EXPECT_EQ(f.reason, "canceled");
    // Batch 8 must still be able to finish after the cancel.
    receiver->handle(BulkChunk{3, 0, patternBytes(10)});
    receiver->handle(BulkEnd{3, digestOf(patternBytes(10))});
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].transferID, 3u);
}

TEST_F(BulkReceive, PromotesToTheFirstFreeNumberedName) {
    make();
    struct Case {
        const char* name;
        std::vector<std::string> finals;
    };
    // The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (1).gz". A dot
    // that opens the name, as in ".profile", or closes it, as in "memo.", starts no extension, and
    // the number goes at the end.
    const Case cases[] = {
        {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
        {"notes", {"notes", "notes (1)"}},
        {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
        {".profile", {".profile", ".profile (1)"}},
        {"memo.", {"memo.", "memo. (1)"}},
    };
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is sent once for each entry. Earlier files stay, so the third report.pdf
        // finds two names taken and becomes "report (2).pdf".
        for (const auto& expected : c.finals) {
            // The length equals the transfer ID, so reading the file back shows that it is this
            // transfer's and not an earlier one.
            const Bytes bytes = patternBytes(id, static_cast<uint32_t>(id));
            sendFile(id, std::string("names/") + c.name, bytes);
            ASSERT_FALSE(completions.empty());
            EXPECT_EQ(completions.back().url, root / "names" / expected);
            EXPECT_EQ(bulktest::readFile(root / "names" / expected), bytes);
            ++id;
        }
    }
    EXPECT_TRUE(failures.empty());
}

TEST_F(BulkReceive, FailsWhenAllTenThousandNamesAreTaken) {
    make();
    fs::create_directory(root / "full");
    bulktest::writeFile(root / "full/x.txt", {});
    // With the bare x.txt these make 10,000 taken names, the last being "x (9999).txt".
    for (int n = 1; n <= 9999; ++n)
        bulktest::writeFile(root / "full" / ("x (" + std::to_string(n) + ").txt"), {});
    sendFile(1, "full/x.txt", patternBytes(10));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, "promote failed");
    EXPECT_FALSE(fs::exists(root / "full/.bulk-1.partial"));
    // The file that had the name first is still empty, so the failed promotion did not overwrite
    // it.
    EXPECT_EQ(fs::file_size(root / "full/x.txt"), 0u);
    size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "full"))
        ++count;
    // The count is unchanged: no new name was added and no partial is left.
    EXPECT_EQ(count, 10'000u);
}

TEST_F(BulkReceive, PlacesPullsUnderThePullRootAndResumesTheirPartials) {
    // A cap of 100 bytes shows that it does not hold for pulls, since the file has 1,000,000.
    make(true, 100);
    const Bytes bytes = patternBytes(1'000'000);
    // The next seq is the number of whole chunks kept, 786,442 / 262,144 = 3. The ten odd bytes do
    // not count towards it, yet they are not sent again either.
    const Bytes kept(bytes.begin(), bytes.begin() + 786'442);  // three chunks and ten bytes
    bulktest::writeFile(pulls / ".ferrovel-7-2.partial", kept);
    receiver->handle(startOf(1, "clip.bin", bytes.size(), BulkOrigin::clipboard, 7, 2));
    // The resume continues at seq 3 with the bytes after the kept ones.
    receiver->handle(BulkChunk{1, 3, Bytes(bytes.begin() + 786'442, bytes.end())});
    // The digest is that of the whole file, so the receiver has to hash the kept bytes before the
    // new ones.
    receiver->handle(BulkEnd{1, digestOf(bytes)});
    ASSERT_TRUE(failures.empty()) << lastReason();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].url, pulls / "clip.bin");
    EXPECT_EQ(completions[0].pullOfferID, 7u);
    EXPECT_EQ(completions[0].pullFileIndex, 2u);
    EXPECT_EQ(bulktest::readFile(pulls / "clip.bin"), bytes);
    // Progress counts the kept bytes too: 786,442 + 213,558 = 1,000,000.
    EXPECT_EQ(progress.back(), (std::array<uint64_t, 4>{1, 9, 1'000'000, 1'000'000}));
    EXPECT_FALSE(fs::exists(pulls / ".ferrovel-7-2.partial"));

    SCOPED_TRACE("an ordinary clipboard transfer goes under the receive root, named by its transfer ID");
    receiver->handle(startOf(2, "plain.txt", 10, BulkOrigin::clipboard));
    EXPECT_TRUE(fs::exists(root / ".bulk-2.partial"));
}

TEST_F(BulkReceive, WithoutAPullRootPullsLandInTheReceiveRoot) {
    // Built by hand, because make() would put the pulls folder in place of the missing pull root.
    // No callbacks are set, so the checks go by the disk and by the receiver's own list.
    receiver = std::make_unique<BulkReceiver>(
        root, std::nullopt, true, 100, 16, [this] { return clock; }, files);
    receiver->handle(startOf(1, "clip.bin", 10, BulkOrigin::clipboard, 7, 2));
    EXPECT_TRUE(fs::exists(root / ".ferrovel-7-2.partial"));
    EXPECT_EQ(receiver->retainedPullPartialURLs(), std::vector<fs::path>{root / ".ferrovel-7-2.partial"});
}

TEST_F(BulkReceive, AResumeWhosePartialExceedsTheDeclaredTotalIsRefusedAndStartsOverNextTime) {
    make();
    const Bytes bytes = patternBytes(300'000);
    // 400,000 bytes cannot be the beginning of a file of 300,000. Were such a partial kept, every
    // later request for the same offer and file would fail on it, so this refusal deletes it,
    // unlike one for lack of space.
    bulktest::writeFile(pulls / "sub/.ferrovel-7-2.partial", patternBytes(400'000, 3));
    receiver->handle(startOf(1, "sub/clip.bin", bytes.size(), BulkOrigin::clipboard, 7, 2));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(lastReason(), "pull partial exceeds declared total");
    // No transfer is open: what the peer sends next lands nowhere, and the partial is gone.
    receiver->handle(BulkChunk{1, 1, patternBytes(262'144)});
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_FALSE(fs::exists(pulls / "sub/.ferrovel-7-2.partial"));
    // The next request starts from nothing and completes.
    sendFile(2, "sub/clip.bin", bytes, BulkOrigin::clipboard, 7, 2);
    ASSERT_EQ(completions.size(), 1u) << lastReason();
    EXPECT_EQ(bulktest::readFile(pulls / "sub/clip.bin"), bytes);
}

TEST_F(BulkReceive, FreeSpaceCoversWhatEveryOpenTransferStillExpectsWhateverItsOrigin) {
    make();
    uint64_t free = 1'600;
    // The lambda refers to free, so later assignments take effect without setting it again. It
    // does not shrink as bytes are written, which keeps the sums below simple.
    receiver->setAvailableCapacity([&free](const fs::path&) { return std::optional<uint64_t>(free); });
    const BulkOrigin origins[] = {BulkOrigin::clipboard, BulkOrigin::drag, BulkOrigin::notchDrop,
                                  BulkOrigin::nativeDragRepresentation};
    // Fifteen open transfers of 100 bytes, every origin and pulls among them: 1,500 reserved.
    for (uint64_t id = 1; id <= 15; ++id) {
        // IDs 5, 10 and 15 are pulls with their own ID as the offer; the others go round the four
        // origins.
        if (id % 5 == 0)
            receiver->handle(startOf(id, "p" + std::to_string(id), 100, BulkOrigin::clipboard, id, 0));
        else
            receiver->handle(startOf(id, "f" + std::to_string(id), 100, origins[id % 4]));
    }
    ASSERT_TRUE(failures.empty()) << lastReason();
    // 1,600 - 1,500 leaves 100 bytes, one too few for 101. Fifteen of sixteen slots are in use, so
    // it is the space and not the limit that decides, and since each start is refused, ID 20 can
    // be used again.
    for (BulkOrigin origin : origins) {
        SCOPED_TRACE(static_cast<int>(origin));
        receiver->handle(startOf(20, "over", 101, origin));
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(lastReason(), "insufficient space");
        failures.clear();
        rejects.clear();
    }
    receiver->handle(startOf(20, "over", 101, BulkOrigin::clipboard, 99, 0));
    EXPECT_EQ(lastReason(), "insufficient space");
    failures.clear();
    rejects.clear();
    // What has arrived is no longer reserved: 40 bytes in, 140 may start.
    send(chunksOf(1, patternBytes(40)));
    // 1,500 - 40 = 1,460 bytes are still to come, and 1,600 - 1,460 = 140 fits to the byte.
    receiver->handle(startOf(21, "fits", 140, BulkOrigin::drag));
    EXPECT_TRUE(failures.empty()) << lastReason();
    // A resume needs room only for what it lacks: 60 of 100 kept leaves 40 to come.
    receiver->cancelAll("done");
    failures.clear();
    rejects.clear();
    free = 40;
    bulktest::writeFile(pulls / ".ferrovel-8-0.partial", patternBytes(60));
    receiver->handle(startOf(30, "resumed", 100, BulkOrigin::clipboard, 8, 0));
    EXPECT_TRUE(failures.empty()) << lastReason();
    // This resume also lacks 40 bytes, so 39 fall short even before those that transfer 30 still
    // expects are counted.
    free = 39;
    bulktest::writeFile(pulls / ".ferrovel-9-0.partial", patternBytes(60));
    receiver->handle(startOf(31, "short", 100, BulkOrigin::clipboard, 9, 0));
    EXPECT_EQ(lastReason(), "insufficient space");
    EXPECT_TRUE(fs::exists(pulls / ".ferrovel-9-0.partial")) << "a refused resume keeps its partial";
}

TEST_F(BulkReceive, RootsAndFoldersOthersCouldChangeAreRefused) {
    struct Case {
        const char* what;
        std::function<void(BulkReceive&)> prepare;  // before the receiver is made
        BulkStart start;
        const char* reason;
    };
    // Giving a folder to another owner takes the superuser, so the cases that need it run only
    // then.
    const bool asRoot = ::geteuid() == 0;
    const Case cases[] = {
        {"a receive root of mode 0777",
         [](BulkReceive& t) {
             // The mode is set by chmod, since the umask may take bits away from a folder being
             // created.
             fs::create_directories(t.root);
             ::chmod(t.root.c_str(), 0777);
         },
         startOf(1, "f", 5), "destination root unavailable"},
        {"a receive root of mode 0775",
         [](BulkReceive& t) {
             fs::create_directories(t.root);
             ::chmod(t.root.c_str(), 0775);
         },
         startOf(1, "f", 5), "destination root unavailable"},
        {"a receive root of mode 1777",
         [](BulkReceive& t) {
             // The sticky bit does not make up for a folder that others can write to.
             fs::create_directories(t.root);
             ::chmod(t.root.c_str(), 01777);
         },
         startOf(1, "f", 5), "destination root unavailable"},
        {"a pull root of mode 0750",
         [](BulkReceive& t) {
             // A pull root is held to a stricter rule than a receive root: 0750 is refused here,
             // while a receive root of that mode takes files.
             fs::create_directories(t.pulls);
             ::chmod(t.pulls.c_str(), 0750);
         },
         startOf(1, "f", 5, BulkOrigin::clipboard, 7, 2), "destination root unavailable"},
        {"a receive root another user owns",
         [](BulkReceive& t) {
             fs::create_directories(t.root);
             ::chmod(t.root.c_str(), 0700);
             (void)::chown(t.root.c_str(), 4242, 4242);
         },
         startOf(1, "f", 5), "destination root unavailable"},
        {"a folder below the root another user owns",
         [](BulkReceive& t) {
             // The root keeps a good mode and owner, so the folder below it can be the only cause.
             fs::create_directories(t.root / "theirs");
             ::chmod(t.root.c_str(), 0700);
             (void)::chown((t.root / "theirs").c_str(), 4242, 4242);
         },
         startOf(1, "theirs/f", 5), "destination escapes root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!asRoot && std::string(c.what).find("another user") != std::string::npos)
            continue;  // only the superuser can give a folder away
        receiver.reset();
        fs::remove_all(root);
        fs::remove_all(pulls);
        failures.clear();
        rejects.clear();
        // make() would create a missing root with mode 0700, so the bad one has to be there first.
        c.prepare(*this);
        make();
        receiver->handle(c.start);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(lastReason(), c.reason);
        // In cases without that folder the list is empty as well, so the check can stand for all
        // of them.
        EXPECT_TRUE(listAll(root / "theirs").empty());
    }
}

// A receive folder the user picked that others may read but not write (a home's Downloads) takes
// files, with their own modes private; the folder's mode is left as it was.
TEST_F(BulkReceive, AReceiveRootOthersMayOnlyReadTakesFiles) {
    for (const mode_t mode : {0755, 0750, 0711}) {
        // The trace prints the mode in decimal, so 0755 shows as 493.
        SCOPED_TRACE(mode);
        receiver.reset();
        fs::remove_all(root);
        completions.clear();
        failures.clear();
        fs::create_directories(root);
        ASSERT_EQ(::chmod(root.c_str(), mode), 0);
        make();
        const Bytes bytes = patternBytes(100);
        sendFile(1, "sub/a.bin", bytes);
        ASSERT_EQ(completions.size(), 1u) << lastReason();
        EXPECT_EQ(bulktest::readFile(root / "sub/a.bin"), bytes);
        EXPECT_EQ(platform::testing::modeOf(root / "sub"), 0700u);
        EXPECT_EQ(platform::testing::modeOf(root / "sub/a.bin"), 0600u);
        // Opening the root must not tighten it to 0700, the mode given to folders the receiver
        // makes itself.
        EXPECT_EQ(platform::testing::modeOf(root), static_cast<unsigned>(mode));
    }
}

// The receiver runs on the test's own thread, so an open that waited would hang the test instead
// of failing a check.
TEST_F(BulkReceive, APullPartialThatIsAFifoFailsAtOnceAndTheQueueGoesOn) {
    make();
    ASSERT_EQ(::mkfifo((pulls / ".ferrovel-7-2.partial").c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader that never comes: this must not block.
    receiver->handle(startOf(1, "clip.bin", 10, BulkOrigin::clipboard, 7, 2));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(lastReason(), "could not reopen pull partial");
    const Bytes bytes = patternBytes(10);
    // A further transfer on the same receiver completes, so the refusal left nothing stuck.
    sendFile(2, "next.bin", bytes);
    ASSERT_EQ(completions.size(), 1u) << lastReason();
}

TEST_F(BulkReceive, FoldersARefusedOrCancelledStartMadeAreRemovedAndOthersStay) {
    make();
    // Made by the test and not by a start, so it must outlast the clean-up even when it is empty.
    fs::create_directories(root / "kept");
    ::chmod((root / "kept").c_str(), 0700);
    // Cancelled after its start: the partial and the three folders it made go, deepest first.
    receiver->handle(startOf(1, "kept/a/b/c/f", 10));
    ASSERT_TRUE(fs::exists(root / "kept/a/b/c/.bulk-1.partial"));
    receiver->handle(BulkCancel{1, 9});
    EXPECT_EQ(listAll(root), std::vector<std::string>{"kept"});
    // Refused for space after its folders were made.
    failures.clear();
    receiver->setAvailableCapacity([](const fs::path&) { return std::optional<uint64_t>(5); });
    receiver->handle(startOf(2, "x/y/f", 10));
    EXPECT_EQ(lastReason(), "insufficient space");
    EXPECT_EQ(listAll(root), std::vector<std::string>{"kept"});
    // Refused because its partial cannot be made: the folders made go too.
    failures.clear();
    rejects.clear();
    // Takes the 5-byte answer away again, so that the next start gets as far as making its
    // partial.
    receiver->setAvailableCapacity(nullptr);
    // The five calls that pass are ".", p missing, p made, q missing and q made; the sixth, for
    // the partial itself, fails.
    files->failCall(Call::openAt, EIO, 5);  // past ".", then "p" and "q" twice each (missing, made)
    receiver->handle(startOf(5, "p/q/f", 10));
    EXPECT_EQ(lastReason(), "could not create partial file");
    EXPECT_EQ(listAll(root), std::vector<std::string>{"kept"});
    // Transfer 3 makes both m and m/n, while 4 finds m there and adds m/o. Cancelling 3 may remove
    // m/n, but m has come into use by 4 and must stay.
    receiver->handle(startOf(3, "m/n/f", 10));
    receiver->handle(startOf(4, "m/o/g", 10));
    // A folder another open transfer writes in stays when one of them is cancelled.
    receiver->handle(BulkCancel{3, 9});
    EXPECT_EQ(listAll(root), (std::vector<std::string>{"kept", "m", "m/o", "m/o/.bulk-4.partial"}));
    // Many cancelled starts leave no folders behind.
    for (uint64_t id = 100; id < 300; ++id) {
        receiver->handle(startOf(id, "s" + std::to_string(id) + "/t/u/f", 10));
        receiver->handle(BulkCancel{id, 9});
    }
    EXPECT_EQ(listAll(root), (std::vector<std::string>{"kept", "m", "m/o", "m/o/.bulk-4.partial"}));
}

TEST(BulkReceiverFallback, UsesAPrivateFolderInTheTemporaryRoot) {
    platform::testing::TemporaryFolder temp;
    // Set for this scope, so that the fallback folder is made inside the test's temporary folder
    // and not in the user's own runtime folder.
    platform::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", temp.path().string());
    ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
    const fs::path root = BulkReceiver::temporaryFallbackRoot();
    EXPECT_EQ(root.filename(), "Ferrovel");
    EXPECT_EQ(platform::testing::modeOf(root), 0700u);
    // Shows that the folder was made where the variable points.
    EXPECT_TRUE(root.string().starts_with(temp.path().string()));
}

}  // namespace
}  // namespace ferrovel
