/*
 * Tests the sending side of bulk transfers: a run takes a list of items and sends, for each one it
 * can open, a start record, its chunks and an end record with a digest. SenderRun fills in a
 * sequencer configuration and records what the callbacks receive, while Transport stands in for
 * the connection and decides when a record counts as completed. Completions move a run along, so a
 * test lets them happen inside send or triggers them by hand. Later tests call BulkSender
 * directly, on a small stack, from several queues, or through its verification functions.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "platform/Dispatch/LiveDispatch.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using bulktest::patternBytes;
using bulktest::sha256sum;
using bulktest::writeFile;

// A transport that keeps every record and completes it inside send or when the test says so.
struct Transport {
    // True completes each record before send returns; false parks the completion in pending until
    // the test releases it.
    bool immediate = true;
    std::vector<BulkRecord> records;
    std::deque<std::function<void()>> pending;
    // The largest number of records in flight at once. It stays 0 when records complete inside
    // send.
    size_t maxPending = 0;
    // Set when a start record of a later item went out while records of an earlier one were pending.
    bool overlapped = false;

    // The returned function points back at this object, so the transport must stay in place until
    // the run is over. Overlap is tested before the new record's own completion is queued, so
    // pending then holds earlier records alone.
    BulkSender::Send send() {
        return [this](BulkRecord record, std::function<void()> completion) {
            if (const auto* start = record.as<BulkStart>();
                start && start->batchIndex > 0 && !pending.empty())
                overlapped = true;
            records.push_back(std::move(record));
            if (immediate) {
                completion();
                return;
            }
            pending.push_back(std::move(completion));
            maxPending = std::max(maxPending, pending.size());
        };
    }
    // The entry leaves the queue before its completion runs, because the completion can send the
    // next record and so add to the queue. Popping afterwards would count the finished record as
    // still in flight: maxPending would reach 9 with a window of 8, and the start of a next item
    // would look like an overlap.
    void completeOne() {
        auto completion = std::move(pending.front());
        pending.pop_front();
        completion();
    }
    // Completions may queue further records, so this loops until none is left, which takes a run
    // that is not parked elsewhere to its end.
    void completeAll() {
        while (!pending.empty())
            completeOne();
    }
};

struct Progress {
    uint64_t transferID, batchID, sent, total;
    bool operator==(const Progress&) const = default;
};

// One run with recorded callbacks.
struct SenderRun {
    Transport transport;
    // One entry for each ID the sequencer asked for, including those of items that never sent a
    // record.
    std::vector<uint64_t> drawnIDs;
    std::vector<Progress> progress;
    int doneCount = 0;
    // Read through a callback, so changing it during a run takes effect on that run.
    int64_t window = 8;
    uint64_t batchID = 77;
    uint64_t offset = 0;
    std::optional<uint64_t> declared;
    std::optional<BulkPull> pull;
    std::function<bool(uint64_t, uint64_t)> canceled = [](uint64_t, uint64_t) { return false; };
    // Left empty, the run opens the files from disk by itself; a test sets it to control what each
    // open returns.
    TransferSequencer::Opener opener;

    // The callbacks refer to this object, so it must outlive the run. With immediate completion
    // the whole run is over when this returns; otherwise it returns once the window is full or the
    // run has ended, and the test goes on with completions.
    void start(std::vector<BulkSendItem> items) {
        TransferSequencer::Configuration configuration;
        configuration.items = std::move(items);
        configuration.origin = BulkOrigin::drag;
        configuration.batchID = batchID;
        configuration.pull = pull;
        configuration.startOffset = offset;
        // The size is read before the new entry is added, so the IDs are 1000, 1001, 1002 and so
        // on.
        configuration.nextTransferID = [this] {
            drawnIDs.push_back(1000 + drawnIDs.size());
            return drawnIDs.back();
        };
        configuration.declaredTotalBytes = declared;
        configuration.window = [this] { return window; };
        configuration.send = transport.send();
        configuration.progress = [this](uint64_t t, uint64_t b, uint64_t s, uint64_t total) {
            progress.push_back({t, b, s, total});
        };
        configuration.isCanceled = [this](uint64_t t, uint64_t b) { return canceled(t, b); };
        configuration.openForReading = opener;
        TransferSequencer::start(std::move(configuration), [this] { ++doneCount; });
    }
};

// "S" for a start, "C<seq>:<size>" for a chunk, "E" for an end.
std::vector<std::string> shape(const std::vector<BulkRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        if (r.as<BulkStart>())
            out.push_back("S");
        else if (const auto* c = r.as<BulkChunk>())
            out.push_back("C" + std::to_string(c->seq) + ":" + std::to_string(c->bytes.size()));
        else if (r.as<BulkEnd>())
            out.push_back("E");
        else
            out.push_back("cancel");
    }
    return out;
}

// Joins the chunk contents in sending order, so a gap, a repeat or a swap shows up as a difference
// from the file.
Bytes chunkBytes(const std::vector<BulkRecord>& records) {
    Bytes out;
    for (const auto& r : records)
        if (const auto* c = r.as<BulkChunk>())
            out.insert(out.end(), c->bytes.begin(), c->bytes.end());
    return out;
}

struct BulkSenderRun : ::testing::Test {
    platform::testing::TemporaryFolder temp;

    // Writes the file and describes it with its real size, in contrast to missing, which describes
    // a file that is never created.
    BulkSendItem item(const std::string& name, const Bytes& bytes) {
        fs::path path = temp.path() / name;
        writeFile(path, bytes);
        return BulkSendItem{path, name, BulkSender::uniformTypeIdentifier(path), bytes.size()};
    }
    BulkSendItem missing(const std::string& name) {
        return BulkSendItem{temp.path() / name, name, "public.data", 5};
    }
};

TEST_F(BulkSenderRun, StreamsOneFileFromItsOffsetWithTheWholeFilesDigest) {
    struct Case {
        const char* what;
        size_t size;
        uint64_t offset;
        std::vector<std::string> shape;
        std::vector<uint64_t> progress;
    };
    // The sequence number is the offset divided by the chunk size of 262,144, rounded down, but
    // reading begins at the exact offset. From 300,000 the first chunk is number 1 and covers
    // 262,144 bytes up to 562,144; the last holds the remaining 175,712. Progress counts from the
    // start of the file, so it includes the skipped bytes. An offset equal to the size still sends
    // start and end, while one past it sends nothing.
    const Case cases[] = {
        {"empty file", 0, 0, {"S", "E"}, {}},
        {"exactly one chunk", 262'144, 0, {"S", "C0:262144", "E"}, {262'144}},
        {"one byte over", 262'145, 0, {"S", "C0:262144", "C1:1", "E"}, {262'144, 262'145}},
        {"resumed at 524,288 of 600,000", 600'000, 524'288, {"S", "C2:75712", "E"}, {600'000}},
        {"resumed at 300,000 of 1,000,000",
         1'000'000,
         300'000,
         {"S", "C1:262144", "C2:262144", "C3:175712", "E"},
         {562'144, 824'288, 1'000'000}},
        {"resumed at the size", 600'000, 600'000, {"S", "E"}, {}},
        {"resumed past the size", 600'000, 600'001, {}, {}},
    };
    // Both ways of completing must give the same records, as the sequencer has to cope with a
    // completion that arrives before send has returned.
    for (bool immediate : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (immediate ? ", completed inside send" : ", completed later"));
            const Bytes bytes = patternBytes(c.size, static_cast<uint32_t>(c.size));
            const BulkSendItem file = item("file.bin", bytes);
            SenderRun run;
            run.transport.immediate = immediate;
            run.offset = c.offset;
            run.start({file});
            run.transport.completeAll();
            EXPECT_EQ(run.doneCount, 1);
            // The ID is drawn even in the row that sends nothing.
            EXPECT_EQ(run.drawnIDs, std::vector<uint64_t>{1000});
            EXPECT_EQ(shape(run.transport.records), c.shape);
            std::vector<uint64_t> sent;
            for (const auto& p : run.progress) {
                EXPECT_EQ(p.transferID, 1000u);
                EXPECT_EQ(p.batchID, 77u);
                EXPECT_EQ(p.total, c.size);
                sent.push_back(p.sent);
            }
            EXPECT_EQ(sent, c.progress);
            // Without records there is no front or back to look at below.
            if (c.shape.empty())
                continue;
            const auto& records = run.transport.records;
            const auto* start = records.front().as<BulkStart>();
            ASSERT_NE(start, nullptr);
            EXPECT_EQ(*start,
                      (BulkStart{1000, 77, 1, 0, "file.bin", "public.data", c.size, BulkOrigin::drag, 0, 0}));
            EXPECT_EQ(chunkBytes(records), Bytes(bytes.begin() + static_cast<long>(c.offset), bytes.end()));
            const auto* end = records.back().as<BulkEnd>();
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(end->transferID, 1000u);
            // The digest covers the whole file on disk, including the part before the offset that
            // was not sent in this run.
            EXPECT_EQ(bulktest::hex(end->sha256), sha256sum(file.url));
            for (const auto& r : records) {
                if (const auto* chunk = r.as<BulkChunk>()) {
                    EXPECT_EQ(chunk->transferID, 1000u);
                }
            }
        }
    }
}

TEST_F(BulkSenderRun, KeepsTheWindowOfRecordsInFlight) {
    const BulkSendItem big = item("big.bin", patternBytes(10 * 1024 * 1024));
    {
        SCOPED_TRACE("a send that never completes, window 8: eight records, then parked");
        SenderRun run;
        run.transport.immediate = false;
        run.start({big});
        EXPECT_EQ(run.transport.records.size(), 8u);
        EXPECT_EQ(run.doneCount, 0);

        SCOPED_TRACE("the window shrinks to 2: the next record waits until one is outstanding");
        // With 8 records outstanding, six completions bring the number down to 2, which still
        // fills the new window. The seventh leaves 1, so one more record goes out, which makes 9
        // sent and 2 pending.
        run.window = 2;
        for (int completed = 1; completed <= 6; ++completed) {
            run.transport.completeOne();
            EXPECT_EQ(run.transport.records.size(), 8u) << completed;
        }
        run.transport.completeOne();  // 1 outstanding now: below the new window
        EXPECT_EQ(run.transport.records.size(), 9u);
        EXPECT_EQ(run.transport.pending.size(), 2u);
        run.transport.completeAll();
        EXPECT_EQ(run.doneCount, 1);
        EXPECT_EQ(run.transport.maxPending, 8u);
        // 10 MiB makes 40 chunks of 262,144 bytes, and start and end add 2.
        EXPECT_EQ(run.transport.records.size(), 2u + 40u);
    }
    // A window of zero or less counts as 1; otherwise the run could never send its first record.
    for (int64_t window : {0, -3, 1}) {
        SCOPED_TRACE("window " + std::to_string(window) + " keeps one record in flight");
        SenderRun run;
        run.transport.immediate = false;
        run.window = window;
        run.start({big});
        // Each completion releases exactly one record, until the completion of the end record
        // leaves nothing pending.
        for (size_t expected = 1; !run.transport.pending.empty(); ++expected) {
            ASSERT_EQ(run.transport.records.size(), expected);
            ASSERT_EQ(run.transport.pending.size(), 1u);
            run.transport.completeOne();
        }
        EXPECT_EQ(run.transport.maxPending, 1u);
        EXPECT_EQ(run.doneCount, 1);
    }
}

TEST_F(BulkSenderRun, GoesThroughABatchItemByItem) {
    const Bytes a = patternBytes(600'000, 1), c = patternBytes(300'000, 3);
    const BulkSendItem first = item("a.txt", a), third = item("c.png", c);
    for (bool immediate : {true, false}) {
        SCOPED_TRACE(immediate ? "completed inside send" : "completed later");
        {
            SCOPED_TRACE("empty batch");
            SenderRun run;
            run.transport.immediate = immediate;
            run.start({});
            EXPECT_EQ(run.doneCount, 1);
            // IDs are drawn per item, so an empty batch draws none but still reports done once.
            EXPECT_TRUE(run.drawnIDs.empty());
            EXPECT_TRUE(run.transport.records.empty());
        }
        {
            SCOPED_TRACE("a middle item that cannot be opened");
            SenderRun run;
            run.transport.immediate = immediate;
            run.pull = BulkPull{42, 3};
            run.start({first, missing("b.bin"), third});
            run.transport.completeAll();
            EXPECT_EQ(run.doneCount, 1);
            // The item that cannot be opened uses up ID 1001. The others keep their own places in
            // the batch, so the indexes are 0 and 2 of 3.
            EXPECT_EQ(run.drawnIDs, (std::vector<uint64_t>{1000, 1001, 1002}));
            std::vector<std::pair<uint32_t, uint32_t>> indexes;
            for (const auto& r : run.transport.records)
                if (const auto* s = r.as<BulkStart>()) {
                    indexes.emplace_back(s->batchIndex, s->batchCount);
                    EXPECT_EQ(s->pullOfferID, 42u);
                    EXPECT_EQ(s->pullFileIndex, 3u);
                }
            EXPECT_EQ(indexes, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {2, 3}}));
            EXPECT_EQ(shape(run.transport.records),
                      (std::vector<std::string>{"S", "C0:262144", "C1:262144", "C2:75712", "E", "S",
                                                "C0:262144", "C1:37856", "E"}));
            EXPECT_FALSE(run.transport.overlapped);
        }
        {
            SCOPED_TRACE("canceled from the second item on");
            SenderRun run;
            run.transport.immediate = immediate;
            run.canceled = [](uint64_t transferID, uint64_t batchID) {
                EXPECT_EQ(batchID, 77u);
                // Each of the four items draws its ID before it is asked about cancellation, so
                // the three canceled ones still show up in drawnIDs.
                return transferID >= 1001;
            };
            run.start({first, third, first, third});
            run.transport.completeAll();
            EXPECT_EQ(run.doneCount, 1);
            EXPECT_EQ(run.drawnIDs.size(), 4u);
            EXPECT_EQ(shape(run.transport.records),
                      (std::vector<std::string>{"S", "C0:262144", "C1:262144", "C2:75712", "E"}));
        }
        {
            SCOPED_TRACE("canceled before the third chunk");
            SenderRun run;
            run.transport.immediate = immediate;
            // Poll 0 is the start, 1 and 2 come before chunks 0 and 1, and 3 comes before chunk 2.
            // The ID test comes first in the condition, so polls for the second item do not
            // advance the counter. One true answer is enough to abandon the item: it gets no end
            // record, and the next item follows.
            int chunkChecks = 0;
            run.canceled = [&](uint64_t transferID, uint64_t) {
                // The first poll of an item is its start; the following ones precede each chunk.
                return transferID == 1000 && chunkChecks++ == 3;
            };
            run.start({first, third});
            run.transport.completeAll();
            EXPECT_EQ(run.doneCount, 1);
            EXPECT_EQ(
                shape(run.transport.records),
                (std::vector<std::string>{"S", "C0:262144", "C1:262144", "S", "C0:262144", "C1:37856", "E"}));
            EXPECT_FALSE(run.transport.overlapped);
        }
        {
            SCOPED_TRACE("only the first item resumes");
            SenderRun run;
            run.transport.immediate = immediate;
            // The offset splits the first item into chunk 1 up to 562,144 and chunk 2 with the
            // last 37,856 bytes. The second item starts from its beginning with chunk 0.
            run.offset = 300'000;
            run.start({first, third});
            run.transport.completeAll();
            EXPECT_EQ(shape(run.transport.records),
                      (std::vector<std::string>{"S", "C1:262144", "C2:37856", "E", "S", "C0:262144",
                                                "C1:37856", "E"}));
            // Without a pull, both pull fields are zero.
            EXPECT_EQ(run.transport.records[0].as<BulkStart>()->pullOfferID, 0u);
            EXPECT_EQ(run.transport.records[0].as<BulkStart>()->pullFileIndex, 0u);
        }
    }
}

TEST_F(BulkSenderRun, HonoursADeclaredSizeOnlyForOneItem) {
    const Bytes twenty = patternBytes(20, 20);
    const BulkSendItem longer = item("twenty.bin", twenty), shorter = item("eight.bin", patternBytes(8, 8));
    {
        SCOPED_TRACE("a longer file is cut to the declared size");
        SenderRun run;
        run.declared = 10;
        run.start({longer});
        EXPECT_EQ(shape(run.transport.records), (std::vector<std::string>{"S", "C0:10", "E"}));
        // The start record announces the declared 10 bytes, not the 20 on disk, and the digest
        // covers the same 10, so the receiver can check what it gets.
        EXPECT_EQ(run.transport.records[0].as<BulkStart>()->totalBytes, 10u);
        EXPECT_EQ(bulktest::hex(run.transport.records[2].as<BulkEnd>()->sha256),
                  bulktest::sha256Hex(Bytes(twenty.begin(), twenty.begin() + 10)));
    }
    {
        SCOPED_TRACE("a shorter one sends nothing");
        SenderRun run;
        // The file has 8 bytes, so it cannot fill the declared 10. That is known before the start
        // record, so nothing goes out and the run still ends.
        run.declared = 10;
        run.start({shorter});
        EXPECT_TRUE(run.transport.records.empty());
        EXPECT_EQ(run.doneCount, 1);
    }
    {
        SCOPED_TRACE("dropped for two items");
        SenderRun run;
        // One declared size cannot describe two files, so both are sent at their real sizes of 20
        // and 8 bytes.
        run.declared = 10;
        run.start({longer, shorter});
        EXPECT_EQ(shape(run.transport.records),
                  (std::vector<std::string>{"S", "C0:20", "E", "S", "C0:8", "E"}));
    }
}

// A resumed item whose whole-file digest cannot be computed is abandoned: its end record could only
// carry a digest of part of the file, which the receiver rejects, losing its partial.
TEST_F(BulkSenderRun, AbandonsAResumedItemWithoutItsWholeFileDigest) {
    const BulkSendItem file = item("file.bin", patternBytes(600'000));
    const BulkSendItem next = item("next.bin", patternBytes(1000));
    const fs::path shorter = temp.path() / "shorter.bin";
    writeFile(shorter, patternBytes(500'000));
    struct Case {
        const char* what;
        // The first call opens the file for its chunks and the second opens it again for the
        // whole-file digest. The failing cases act on the second.
        std::function<std::optional<BulkReadHandle>(int call, const fs::path&)> open;
    };
    const Case cases[] = {
        {"the second handle does not open",
         [](int call, const fs::path& url) { return call == 2 ? std::nullopt : BulkReadHandle::open(url); }},
        {"the digest pass ends before the size",
         [&](int call, const fs::path& url) { return BulkReadHandle::open(call == 2 ? shorter : url); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SenderRun run;
        run.offset = 300'000;
        // The count runs on over both items. The second item starts at offset 0, and its open is
        // not call 2, so it succeeds.
        int calls = 0;
        run.opener = [&](const fs::path& url) { return c.open(++calls, url); };
        run.start({file, next});
        // The resumed item leaves no start record either, so the digest has to be settled before
        // anything of that item is sent.
        EXPECT_EQ(shape(run.transport.records), (std::vector<std::string>{"S", "C0:1000", "E"}));
        EXPECT_EQ(run.doneCount, 1);
    }
}

TEST_F(BulkSenderRun, RefusesWhatIsNotARegularFileWithoutBlocking) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // blocking open would hang the test.
    const fs::path fifo = temp.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(temp.path() / "folder");
    // A link is refused even though its target is a regular file.
    fs::create_symlink(temp.path() / "target", temp.path() / "link");
    writeFile(temp.path() / "target", patternBytes(5));
    for (const auto& path : {fifo, temp.path() / "folder", temp.path() / "link", temp.path() / "absent"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(BulkReadHandle::open(path).has_value());
        SenderRun run;
        run.start({BulkSendItem{path, "x", "public.data", 0}});
        EXPECT_TRUE(run.transport.records.empty());
        EXPECT_EQ(run.doneCount, 1);
    }
}

TEST_F(BulkSenderRun, ReleasesItsCallbacksAndFilesAfterDone) {
    const BulkSendItem file = item("file.bin", patternBytes(1'000'000));
    // Counted before the run, so a handle left open by either item shows up as a difference at the
    // end.
    const size_t descriptors = bulktest::openDescriptorCount();
    auto token = std::make_shared<int>(0);
    Transport transport;
    transport.immediate = false;
    int done = 0;
    // The BulkSender is a temporary that is gone after this statement while records are still
    // pending, so the run has to keep its own state alive. The token is held by four of the
    // callbacks, and its use count tells whether they still exist.
    BulkSender().run(
        {file, file}, BulkOrigin::clipboard, 1, std::nullopt, 0, [] { return uint64_t{9}; }, std::nullopt,
        [token] { return int64_t{2}; }, transport.send(), [token](uint64_t, uint64_t, uint64_t, uint64_t) {},
        [token](uint64_t, uint64_t) { return false; }, [&done, token] { ++done; });
    EXPECT_GT(token.use_count(), 1);
    transport.completeAll();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(token.use_count(), 1);  // the sequencer, holding the callbacks, is gone
    EXPECT_EQ(bulktest::openDescriptorCount(), descriptors);
}

// The run loop keeps the stack flat: a thread with a 128 KiB stack sends 100,000 empty files and a
// 2 GiB sparse file whose records all complete inside send.
TEST_F(BulkSenderRun, KeepsTheStackFlatWhenEveryRecordCompletesAtOnce) {
    // The same empty file is listed 100,000 times, which makes many items without many files.
    const BulkSendItem empty = item("empty", {});
    // On a memory file system a hole reads as the shared zero page; on disk each page of it is
    // zeroed first, which costs seconds.
    auto memoryFolder = bulktest::makeFastTemporaryFolder();
    const fs::path sparse = memoryFolder->path() / "sparse.bin";
    bulktest::makeSparseFile(sparse, uint64_t{2} << 30);
    struct Outcome {
        std::vector<BulkSendItem> items;
        size_t starts = 0, chunks = 0, ends = 0;
        uint64_t chunkBytes = 0;
        int done = 0;
    } outcome;
    outcome.items.assign(100'000, empty);
    // The size given here is 0, yet all 2 GiB must be sent, so the length has to come from the
    // opened file and not from the item.
    outcome.items.push_back(BulkSendItem{sparse, "sparse.bin", "public.data", 0});

    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes; its data arrives through the argument.
    auto body = [](void* argument) -> void* {
        auto& o = *static_cast<Outcome*>(argument);
        BulkSender().run(
            std::move(o.items), BulkOrigin::drag, 5, std::nullopt, 0, [] { return uint64_t{1}; },
            std::nullopt, [] { return int64_t{8}; },
            [&o](BulkRecord record, std::function<void()> completion) {
                if (record.as<BulkStart>())
                    ++o.starts;
                else if (const auto* chunk = record.as<BulkChunk>()) {
                    ++o.chunks;
                    o.chunkBytes += chunk->bytes.size();
                } else if (record.as<BulkEnd>())
                    ++o.ends;
                // Completing inside send is the hard case: if each completion called the next send
                // directly, the calls would nest once per record and overflow the small stack.
                completion();
            },
            [](uint64_t, uint64_t, uint64_t, uint64_t) {}, [](uint64_t, uint64_t) { return false; },
            [&o] { ++o.done; });
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // std::thread has no way to set a stack size, so the thread is made with pthread calls.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &outcome), 0);
    // The counters have no lock, so they are read after the join, which makes the thread's writes
    // visible here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(outcome.done, 1);
    EXPECT_EQ(outcome.starts, 100'001u);
    EXPECT_EQ(outcome.ends, 100'001u);
    // 2 GiB divided by 262,144 bytes is 8,192 chunks; the empty files add none.
    EXPECT_EQ(outcome.chunks, 8192u);
    EXPECT_EQ(outcome.chunkBytes, uint64_t{2} << 30);
}

// --- the verification entry points ---

TEST_F(BulkSenderRun, VerificationEntryPointsGiveTheStreamOfOneFile) {
    // The stream function returns records even without a callback, and the encoder must produce
    // the same list from the same arguments.
    const Bytes bytes = patternBytes(600'000, 6);
    const BulkSendItem file = item("report.pdf", bytes);
    // Written in reverse name order, so that finding a.txt first later on comes from sorting and
    // not from the order of creation.
    writeFile(temp.path() / "F/b.txt", patternBytes(10));
    writeFile(temp.path() / "F/a.txt", patternBytes(20));
    const BulkSendItem empty = item("empty.txt", {});

    {
        SCOPED_TRACE("an empty file: both give start and end");
        auto streamed = BulkSender::debugStreamRecords(empty.url, 0, 5, 6, nullptr);
        auto encoded = BulkSender::debugEncodeRecords(empty.url, 0, 5, 6, 9);
        EXPECT_EQ(streamed, encoded);
        EXPECT_EQ(shape(streamed), (std::vector<std::string>{"S", "E"}));
        EXPECT_EQ(bulktest::hex(streamed.back().as<BulkEnd>()->sha256), bulktest::sha256Hex({}));
    }
    {
        SCOPED_TRACE("resumed at 300,000: onSend sees the returned records in order");
        std::vector<BulkRecord> seen;
        auto streamed = BulkSender::debugStreamRecords(file.url, 300'000, 5, 6,
                                                       [&](const BulkRecord& r) { seen.push_back(r); });
        EXPECT_EQ(seen, streamed);
        EXPECT_EQ(shape(streamed), (std::vector<std::string>{"S", "C1:262144", "C2:37856", "E"}));
        // The start record takes the transfer ID 5 and batch ID 6 from the arguments and describes
        // a batch of one, with the full size of 600,000 although sending begins at 300,000.
        EXPECT_EQ(*streamed.front().as<BulkStart>(), (BulkStart{5, 6, 1, 0, "report.pdf", "com.adobe.pdf",
                                                                600'000, BulkOrigin::clipboard, 0, 0}));
        EXPECT_EQ(bulktest::hex(streamed.back().as<BulkEnd>()->sha256), sha256sum(file.url));
        EXPECT_EQ(BulkSender::debugEncodeRecords(file.url, 300'000, 5, 6, 3), streamed);
    }
    {
        SCOPED_TRACE("a folder: the stream takes its first file, the encoding fails with the read error");
        auto streamed = BulkSender::debugStreamRecords(temp.path() / "F", 0, 5, 6, nullptr);
        ASSERT_FALSE(streamed.empty());
        EXPECT_EQ(streamed.front().as<BulkStart>()->relPath, "F/a.txt");
        // The encoder reads the given path itself instead of looking inside the folder, so the
        // failed read surfaces as a system error.
        EXPECT_THROW(BulkSender::debugEncodeRecords(temp.path() / "F", 0, 5, 6, 0), std::system_error);
    }
    struct Failure {
        const char* what;
        fs::path url;
        uint64_t offset;
    };
    // For both rows the stream reports the problem with an empty result and no call to onSend,
    // while the encoder throws code 1.
    const Failure failures[] = {
        {"an offset past the size", file.url, 600'001},
        {"a missing path", temp.path() / "absent", 0},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        bool called = false;
        EXPECT_TRUE(BulkSender::debugStreamRecords(f.url, f.offset, 5, 6, [&](const BulkRecord&) {
                        called = true;
                    }).empty());
        EXPECT_FALSE(called);
        try {
            BulkSender::debugEncodeRecords(f.url, f.offset, 5, 6, 0);
            // Reached when nothing was thrown; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const BulkSenderError& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_STREQ(BulkSenderError::domain, "BulkSender");
        }
    }
    {
        SCOPED_TRACE("the file changes under the stream: code 2, not a patched success");
        const fs::path other = temp.path() / "other.bin";
        // Has the same size as the original but other contents, so a comparison of sizes alone
        // would not notice the change.
        writeFile(other, patternBytes(600'000, 99));
        try {
            BulkSender::debugEncodeRecords(file.url, 0, 5, 6, 0,
                                           [&](const fs::path&) { return BulkReadHandle::open(other); });
            ADD_FAILURE() << "no error";
        } catch (const BulkSenderError& e) {
            EXPECT_EQ(e.code(), 2);
        }
    }
}

// Four runs at once on their own queues; every record completes from a transport thread that hops
// the completion back onto the run's queue, as the session does.
TEST(BulkSenderConcurrent, RunsAtOnceWithCompletionsFromAnotherThread) {
    platform::testing::TemporaryFolder temp;
    std::vector<BulkSendItem> items;
    for (int i = 0; i < 3; ++i) {
        fs::path path = temp.path() / ("f" + std::to_string(i));
        // The sizes are 700,000, 701,000 and 702,000, so the last chunks differ, with 175,712,
        // 176,712 and 177,712 bytes, and files sent in the wrong order would show.
        writeFile(path, patternBytes(700'000 + 1000 * i, i + 1));
        items.push_back(BulkSendItem{path, path.filename().string(), "public.data", 0});
    }
    auto queues = std::make_unique<platform::LiveDispatchQueueFactory>(4);
    auto transportQueue = queues->makeQueue("transport");
    std::mutex mutex;
    std::condition_variable changed;
    // The records and the ID counter are touched on the run's own queue and need no lock. The done
    // count is also read by the waiting test thread, so the mutex guards it.
    struct PerRun {
        std::vector<BulkRecord> records;
        int done = 0;
        uint64_t nextID = 0;
    };
    // Sized once and never resized, because the runs keep pointers to its elements.
    std::vector<PerRun> runs(4);
    std::vector<std::shared_ptr<platform::DispatchQueue>> runQueues;
    for (size_t r = 0; r < runs.size(); ++r) {
        auto queue = queues->makeQueue("app.ferrovel.bulk.send");
        runQueues.push_back(queue);
        PerRun* state = &runs[r];
        // The state pointer and the queue are copied because they belong to one pass of the loop,
        // which may be over before this block runs. The rest is captured by reference and must
        // last until the queues are drained.
        queue->async([&, state, queue] {
            BulkSender().run(
                items, BulkOrigin::drag, 1, std::nullopt, 0, [state] { return ++state->nextID; },
                std::nullopt, [] { return int64_t{3}; },
                [&, state, queue](BulkRecord record, std::function<void()> completion) {
                    state->records.push_back(std::move(record));
                    // The transport queue just passes the completion on. It runs on the run's
                    // queue, so the run is not entered from two threads at once.
                    transportQueue->async(
                        [queue, completion = std::move(completion)] { queue->async(completion); });
                },
                [](uint64_t, uint64_t, uint64_t, uint64_t) {}, [](uint64_t, uint64_t) { return false; },
                [&, state] {
                    {
                        std::lock_guard lock(mutex);
                        ++state->done;
                    }
                    changed.notify_all();
                });
        });
    }
    {
        std::unique_lock lock(mutex);
        // The time limit turns a lost completion into a failed test instead of an endless wait.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& run : runs)
                if (run.done == 0)
                    return false;
            return true;
        }));
    }
    // A run counts itself as done before its callback has returned. Waiting for an empty block on
    // each queue lets the rest of that callback finish before the test reads the records and its
    // local variables go away.
    for (auto& queue : runQueues)
        queue->sync([] {});
    queues.reset();
    for (const auto& run : runs) {
        EXPECT_EQ(run.done, 1);
        EXPECT_EQ(shape(run.records),
                  (std::vector<std::string>{"S", "C0:262144", "C1:262144", "C2:175712", "E", "S", "C0:262144",
                                            "C1:262144", "C2:176712", "E", "S", "C0:262144", "C1:262144",
                                            "C2:177712", "E"}));
    }
}

}  // namespace
}  // namespace ferrovel
