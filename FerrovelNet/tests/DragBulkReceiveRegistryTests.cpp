#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using Failure = DragBulkReceiveFailure;
using Kind = DragBulkReceiveFailure::Kind;
using bulktest::patternBytes;

std::string describe(const Failure& f) {
    static const char* names[] = {"sequenceMismatch", "lengthMismatch", "oversized",      "unknownTransfer",
                                  "notRegistered",    "duplicateStart", "digestMismatch", "tooManyTransfers",
                                  "cancelled",        "timedOut",       "pendingOverflow"};
    std::string out = std::string("fail ") + names[static_cast<int>(f.kind)];
    if (f.kind == Kind::sequenceMismatch || f.kind == Kind::lengthMismatch)
        out += " " + std::to_string(f.expected) + "/" + std::to_string(f.actual);
    if (f.kind == Kind::oversized)
        out += " " + std::to_string(f.actual);
    return out;
}

// Records what a sink is told, as short lines; optional hooks run inside receive and fail.
struct RecordingSink : DragBulkSink {
    std::mutex mutex;
    std::vector<std::string> events;
    Bytes bytes;
    std::function<void()> onReceive, onFail;
    void begin(uint64_t transferID, uint64_t totalBytes) override {
        add("begin " + std::to_string(transferID) + " " + std::to_string(totalBytes));
    }
    void receive(const Bytes& chunk) override {
        {
            std::lock_guard lock(mutex);
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        add("receive " + std::to_string(chunk.size()));
        if (onReceive)
            onReceive();
    }
    void finish(const Bytes& sha256) override { add("finish " + bulktest::hex(sha256).substr(0, 8)); }
    void fail(const Failure& failure) override {
        add(describe(failure));
        if (onFail)
            onFail();
    }
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
};

Bytes digestOf(const Bytes& bytes) {
    auto d = platform::SHA256::hash(bytes);
    return Bytes(d.begin(), d.end());
}
std::string shortDigest(const Bytes& bytes) {
    return bulktest::hex(digestOf(bytes)).substr(0, 8);
}

BulkStart dragStart(uint64_t id, uint64_t total, BulkOrigin origin = BulkOrigin::nativeDragRepresentation) {
    return BulkStart{id, 0, 1, 0, "rep", "public.data", total, origin, 0, 0};
}

struct DragRegistry : ::testing::Test {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::ManualClock> clock = queues.manualClock();
    std::shared_ptr<DragBulkReceiveRegistry> registry = make(16, 1 * second);
    MachineID peer{"peer-a"}, other{"peer-b"};
    std::vector<std::pair<std::string, uint64_t>> stops;

    std::shared_ptr<DragBulkReceiveRegistry> make(int64_t cap, std::optional<uint64_t> interval) {
        auto r = DragBulkReceiveRegistry::make(
            cap, DragBulkReceiveRegistry::defaultStallTimeoutNanos, interval,
            [this] { return clock->uptimeNanos(); }, queues);
        r->setStopSending([this](const MachineID& p, uint64_t id) { stops.emplace_back(p.raw, id); });
        return r;
    }
    std::shared_ptr<RecordingSink> sink() { return std::make_shared<RecordingSink>(); }
    bool reg(const std::shared_ptr<RecordingSink>& s, uint64_t id, uint64_t expected, const Bytes& digest,
             DragBulkTransferClass cls = DragBulkTransferClass::promisedFile,
             const MachineID* from = nullptr) {
        return registry->registerTransfer(from ? *from : peer, id, expected, digest, s, cls);
    }
    // The records of a stream of the given bytes in chunks of `chunk` bytes, start to end.
    std::vector<BulkRecord> stream(uint64_t id, const Bytes& bytes, size_t chunk) {
        std::vector<BulkRecord> out;
        out.emplace_back(dragStart(id, bytes.size()));
        uint32_t seq = 0;
        for (size_t at = 0; at < bytes.size(); at += chunk)
            out.emplace_back(
                BulkChunk{id, seq++,
                          Bytes(bytes.begin() + static_cast<long>(at),
                                bytes.begin() + static_cast<long>(std::min(bytes.size(), at + chunk)))});
        out.emplace_back(BulkEnd{id, digestOf(bytes)});
        return out;
    }
    std::vector<bool> feed(const std::vector<BulkRecord>& records, const MachineID* from = nullptr) {
        std::vector<bool> consumed;
        for (const auto& r : records)
            consumed.push_back(registry->handle(r, from ? *from : peer));
        return consumed;
    }
};

TEST_F(DragRegistry, AdmitsOrRefusesRegistrations) {
    struct Case {
        const char* what;
        uint64_t id;
        uint64_t expected;
        DragBulkTransferClass cls;
        const char* refusal;  // null: admitted
        const char* logged;
    };
    const Case cases[] = {
        {"transfer ID 0", 0, 10, DragBulkTransferClass::boundedValue, "fail unknownTransfer",
         "transfer=0 reason=registration refused: reserved transfer id 0"},
        {"a bounded value at its bound", 1, 8'388'608, DragBulkTransferClass::boundedValue, nullptr, nullptr},
        {"a bounded value one byte over", 2, 8'388'609, DragBulkTransferClass::boundedValue,
         "fail oversized 8388609", "transfer=2 reason=registration refused: oversized"},
        {"a promised file at its bound", 3, uint64_t{1} << 36, DragBulkTransferClass::promisedFile, nullptr,
         nullptr},
        {"a promised file one byte over", 4, (uint64_t{1} << 36) + 1, DragBulkTransferClass::promisedFile,
         "fail oversized 68719476737", "transfer=4 reason=registration refused: oversized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::LogCapture log;
        auto s = sink();
        EXPECT_EQ(reg(s, c.id, c.expected, Bytes(32), c.cls), c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_EQ(s->seen(), std::vector<std::string>{c.refusal});
            EXPECT_TRUE(log.contains(std::string("drag bulk receive: ") + c.logged)) << c.logged;
        } else {
            EXPECT_TRUE(s->seen().empty());
        }
    }
}

TEST_F(DragRegistry, CapsRegistrationsPerPeer) {
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (uint64_t id = 1; id <= 16; ++id) {
        sinks.push_back(sink());
        ASSERT_TRUE(reg(sinks.back(), id, 10, Bytes(32)));
    }
    auto seventeenth = sink();
    EXPECT_FALSE(reg(seventeenth, 17, 10, Bytes(32)));
    EXPECT_EQ(seventeenth->seen(), std::vector<std::string>{"fail tooManyTransfers"});
    auto again = sink();
    EXPECT_TRUE(reg(again, 16, 10, Bytes(32)));  // the old entry is removed before counting
    EXPECT_EQ(sinks.back()->seen(), std::vector<std::string>{"fail cancelled"});
    auto elsewhere = sink();
    EXPECT_TRUE(reg(elsewhere, 17, 10, Bytes(32), DragBulkTransferClass::promisedFile, &other));

    for (int64_t cap : {0, -5, 1}) {
        SCOPED_TRACE(cap);
        registry = make(cap, std::nullopt);
        EXPECT_TRUE(reg(sink(), 1, 10, Bytes(32)));
        auto secondSink = sink();
        EXPECT_FALSE(reg(secondSink, 2, 10, Bytes(32)));
        EXPECT_EQ(secondSink->seen(), std::vector<std::string>{"fail tooManyTransfers"});
    }
}

TEST_F(DragRegistry, ChecksEveryRecordOfARegisteredStream) {
    const Bytes bytes = patternBytes(30);
    const Bytes digest = digestOf(bytes);
    const std::string d = "finish " + shortDigest(bytes);
    auto chunk = [&](uint32_t seq, size_t from, size_t to) {
        return BulkRecord(BulkChunk{
            1, seq, Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to))});
    };
    struct Case {
        const char* what;
        uint64_t expected;
        Bytes registeredDigest;
        std::vector<BulkRecord> records;
        std::vector<bool> consumed;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"start, three chunks, end",
         30,
         digest,
         {dragStart(1, 30), chunk(0, 0, 10), chunk(1, 10, 20), chunk(2, 20, 30), BulkEnd{1, digest}},
         {true, true, true, true, true},
         {"begin 1 30", "receive 10", "receive 10", "receive 10", d}},
        {"expected bytes 0 takes the start's total",
         0,
         digest,
         {dragStart(1, 30), chunk(0, 0, 30), BulkEnd{1, digest}},
         {true, true, true},
         {"begin 1 30", "receive 30", d}},
        {"a repeated seq; the next chunk is not consumed",
         30,
         digest,
         {dragStart(1, 30), chunk(0, 0, 10), chunk(0, 10, 20), chunk(1, 10, 20)},
         {true, true, true, false},
         {"begin 1 30", "receive 10", "fail sequenceMismatch 1/0"}},
        {"an empty chunk",
         30,
         digest,
         {dragStart(1, 30), chunk(0, 0, 10), BulkChunk{1, 1, {}}},
         {true, true, true},
         {"begin 1 30", "receive 10", "fail lengthMismatch 30/10"}},
        {"past the total",
         20,
         digest,
         {dragStart(1, 20), chunk(0, 0, 10), chunk(1, 10, 30)},
         {true, true, true},
         {"begin 1 20", "receive 10", "fail lengthMismatch 20/30"}},
        {"short at the end",
         30,
         digest,
         {dragStart(1, 30), chunk(0, 0, 10), BulkEnd{1, digest}},
         {true, true, true},
         {"begin 1 30", "receive 10", "fail lengthMismatch 30/10"}},
        {"right on the wire, wrong in the registration",
         30,
         Bytes(32, 7),
         {dragStart(1, 30), chunk(0, 0, 30), BulkEnd{1, digest}},
         {true, true, true},
         {"begin 1 30", "receive 30", "fail digestMismatch"}},
        {"an empty registered digest",
         30,
         {},
         {dragStart(1, 30), chunk(0, 0, 30), BulkEnd{1, digest}},
         {true, true, true},
         {"begin 1 30", "receive 30", "fail digestMismatch"}},
        {"wrong on the wire",
         30,
         digest,
         {dragStart(1, 30), chunk(0, 0, 30), BulkEnd{1, Bytes(32)}},
         {true, true, true},
         {"begin 1 30", "receive 30", "fail digestMismatch"}},
        {"a second start",
         30,
         digest,
         {dragStart(1, 30), dragStart(1, 30)},
         {true, true},
         {"begin 1 30", "fail duplicateStart"}},
        {"a start that is not a drag representation",
         30,
         digest,
         {dragStart(1, 30, BulkOrigin::drag)},
         {true},
         {"fail notRegistered"}},
        {"a start over the class bound",
         0,
         digest,
         {dragStart(1, (uint64_t{1} << 36) + 1)},
         {true},
         {"fail oversized 68719476737"}},
        {"a start that disagrees", 30, digest, {dragStart(1, 31)}, {true}, {"fail lengthMismatch 30/31"}},
        {"a chunk before the start", 30, digest, {chunk(0, 0, 10)}, {true}, {"fail notRegistered"}},
        {"an end before the start", 30, digest, {BulkEnd{1, digest}}, {true}, {"fail notRegistered"}},
        {"a cancel from the peer",
         30,
         digest,
         {dragStart(1, 30), BulkCancel{1, 0}, chunk(0, 0, 10)},
         {true, true, false},
         {"begin 1 30", "fail cancelled"}},
        {"a cancel of transfer 0 is the session's",
         30,
         digest,
         {BulkCancel{0, 0}, BulkCancel{0, 5}},
         {false, false},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry = make(16, std::nullopt);
        auto s = sink();
        ASSERT_TRUE(reg(s, 1, c.expected, c.registeredDigest));
        EXPECT_EQ(feed(c.records), c.consumed);
        EXPECT_EQ(s->seen(), c.events);
    }
    SCOPED_TRACE("records of no registration and no drag start go on to the bulk receiver");
    EXPECT_EQ(
        feed({dragStart(9, 5, BulkOrigin::drag), BulkChunk{9, 0, {1}}, BulkEnd{9, digest}, BulkCancel{9, 1}}),
        (std::vector<bool>{false, false, false, false}));
}

TEST_F(DragRegistry, ReplaysEarlyRecordsIntoALaterRegistration) {
    const Bytes bytes = patternBytes(20);
    {
        SCOPED_TRACE("start, two chunks and end before register");
        EXPECT_EQ(feed(stream(1, bytes, 10)), (std::vector<bool>{true, true, true, true}));
        auto s = sink();
        EXPECT_TRUE(reg(s, 1, 20, digestOf(bytes)));
        EXPECT_EQ(s->seen(), (std::vector<std::string>{"begin 1 20", "receive 10", "receive 10",
                                                       "finish " + shortDigest(bytes)}));
        EXPECT_EQ(s->bytes, bytes);
        EXPECT_FALSE(registry->handle(BulkChunk{1, 2, {1}}, peer));  // nothing left buffered
    }
    {
        SCOPED_TRACE("the end after register");
        auto records = stream(2, bytes, 10);
        feed({records[0], records[1]});
        auto s = sink();
        EXPECT_TRUE(reg(s, 2, 0, digestOf(bytes)));
        EXPECT_EQ(s->seen(), (std::vector<std::string>{"begin 2 20", "receive 10"}));
        EXPECT_EQ(feed({records[2], records[3]}), (std::vector<bool>{true, true}));
        EXPECT_EQ(s->seen().back(), "finish " + shortDigest(bytes));
    }
    {
        SCOPED_TRACE("a buffered chunk out of order fails the replay; the rest is discarded");
        feed({dragStart(3, 20), BulkChunk{3, 1, Bytes(10)}, BulkChunk{3, 2, Bytes(10)}});
        auto s = sink();
        EXPECT_TRUE(reg(s, 3, 20, digestOf(bytes)));
        EXPECT_EQ(s->seen(), (std::vector<std::string>{"begin 3 20", "fail sequenceMismatch 0/1"}));
        EXPECT_FALSE(registry->handle(BulkChunk{3, 0, Bytes(10)}, peer));
    }
    {
        SCOPED_TRACE("a refused registration discards the arrival");
        feed({dragStart(4, 20)});
        auto s = sink();
        EXPECT_FALSE(reg(s, 4, 9'000'000, digestOf(bytes), DragBulkTransferClass::boundedValue));
        EXPECT_FALSE(registry->handle(BulkChunk{4, 0, Bytes(10)}, peer));
    }
}

TEST_F(DragRegistry, BoundsEarlyArrivalsPerPeer) {
    platform::LogCapture log;
    struct Case {
        const char* what;
        BulkStart start;
    };
    const Case dropped[] = {
        {"transfer ID 0", dragStart(0, 10)},
        {"over 2^36", dragStart(5, (uint64_t{1} << 36) + 1)},
    };
    for (const auto& c : dropped) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(registry->handle(c.start, peer));
        EXPECT_TRUE(log.contains("reason=unsolicited drag start dropped"));
        EXPECT_FALSE(registry->handle(BulkChunk{c.start.transferID, 0, {1}}, peer));
    }
    for (uint64_t id = 10; id < 18; ++id)
        ASSERT_TRUE(registry->handle(dragStart(id, 10), peer));
    platform::LogCapture ninth;
    EXPECT_TRUE(registry->handle(dragStart(18, 10), peer));
    EXPECT_TRUE(ninth.contains("drag bulk receive: transfer=18 reason=unsolicited drag start dropped"));
    EXPECT_FALSE(registry->handle(BulkChunk{18, 0, {1}}, peer));
    EXPECT_TRUE(registry->handle(dragStart(18, 10), other));  // another peer has its own bound
    EXPECT_TRUE(registry->handle(BulkChunk{18, 0, {1}}, other));

    SCOPED_TRACE("a second start for a key is dropped; the first is replayed");
    platform::LogCapture secondLog;
    EXPECT_TRUE(registry->handle(dragStart(10, 99), peer));
    EXPECT_TRUE(secondLog.contains("transfer=10 reason=unsolicited drag start dropped"));
    auto s = sink();
    EXPECT_TRUE(reg(s, 10, 0, Bytes(32)));
    EXPECT_EQ(s->seen(), std::vector<std::string>{"begin 10 10"});
}

TEST_F(DragRegistry, TwoArrivalsShareTheEarlyByteBudget) {
    const Bytes half(4'194'304, 1);
    feed({dragStart(1, 4'194'304), dragStart(2, 4'194'305)});
    EXPECT_TRUE(registry->handle(BulkChunk{1, 0, half}, peer));
    EXPECT_TRUE(registry->handle(BulkChunk{2, 0, half}, peer));  // exactly 8 MiB: buffered
    EXPECT_TRUE(registry->handle(BulkChunk{2, 1, {1}}, peer));   // one byte more: arrival 2 overflows
    EXPECT_TRUE(registry->handle(BulkEnd{1, digestOf(half)}, peer));
    auto first = sink();
    EXPECT_TRUE(reg(first, 1, 4'194'304, digestOf(half)));
    EXPECT_EQ(first->seen(), (std::vector<std::string>{"begin 1 4194304", "receive 4194304",
                                                       "finish " + shortDigest(half)}));
    auto secondSink = sink();
    EXPECT_TRUE(reg(secondSink, 2, 4'194'305, Bytes(32)));
    EXPECT_EQ(secondSink->seen(), std::vector<std::string>{"fail pendingOverflow"});
}

// A reader that can pause, as the session's bulk channel does: pauses asked for and resumes heard.
struct PausingReader {
    int pauses = 0;
    std::shared_ptr<std::atomic<int>> resumes = std::make_shared<std::atomic<int>>(0);
    DragBulkReceiveRegistry::PauseReading pause() {
        return [this] {
            ++pauses;
            return [resumes = resumes] { ++*resumes; };
        };
    }
};

// The receiving Mac registers late (its main queue is busy) while the peer streams on: past the
// early-byte bound the reader pauses, the registration replays every byte, and reading resumes.
// Nothing registered within the hold: the arrival overflows and reading resumes. A reader that
// cannot pause, or bytes past what a paused reader may still hand over, overflow at the bound.
TEST_F(DragRegistry, EarlyBytesPastTheBoundPauseTheReaderUntilTheirRegistration) {
    constexpr size_t chunkBytes = 327'680;
    const Bytes file = patternBytes(12u << 20, 7);
    const auto records = stream(1, file, chunkBytes);
    PausingReader reader;
    size_t handed = 0;
    while (reader.pauses == 0 && handed < records.size())
        ASSERT_TRUE(registry->handle(records[handed++], peer, reader.pause()));
    ASSERT_EQ(reader.pauses, 1) << "the reader paused";
    EXPECT_EQ(handed, 1 + (8u << 20) / chunkBytes + 1) << "at the first chunk past 8 MiB";
    EXPECT_TRUE(registry->isPaused(peer));
    EXPECT_FALSE(registry->isPaused(other));
    // The rest of the read the reader was in still comes; it is kept.
    for (int more = 0; more < 3; ++more)
        ASSERT_TRUE(registry->handle(records[handed++], peer, reader.pause()));
    EXPECT_EQ(*reader.resumes, 0);

    auto s = sink();
    ASSERT_TRUE(reg(s, 1, file.size(), digestOf(file)));
    EXPECT_EQ(*reader.resumes, 4) << "the registration resumed the reader, once for each pause";
    EXPECT_FALSE(registry->isPaused(peer));
    for (; handed < records.size(); ++handed)
        ASSERT_TRUE(registry->handle(records[handed], peer, reader.pause()));
    EXPECT_EQ(reader.pauses, 4) << "no pause once the transfer has its home";
    EXPECT_EQ(s->seen().back(), "finish " + shortDigest(file));
    EXPECT_EQ(s->bytes, file);

    SCOPED_TRACE("nothing registers the stream within the hold");
    platform::LogCapture log;
    PausingReader unasked;
    const auto orphan = stream(2, file, chunkBytes);
    size_t fed = 0;
    while (unasked.pauses == 0)
        ASSERT_TRUE(registry->handle(orphan[fed++], peer, unasked.pause()));
    queues.advance(DragBulkReceiveRegistry::defaultEarlyHoldNanos - 1);
    registry->sweepStalledTransfers();
    EXPECT_EQ(*unasked.resumes, 0);
    queues.advance(1);
    registry->sweepStalledTransfers();
    EXPECT_EQ(*unasked.resumes, 1);
    EXPECT_FALSE(registry->isPaused(peer));
    EXPECT_TRUE(log.contains("transfer=2 reason=early bytes exceeded the pending buffer bound"));
    while (fed < orphan.size())
        EXPECT_TRUE(registry->handle(orphan[fed++], peer, unasked.pause()));
    EXPECT_EQ(unasked.pauses, 1) << "an overflowed arrival keeps nothing more";
    auto late = sink();
    reg(late, 2, file.size(), digestOf(file));
    EXPECT_EQ(late->seen(), std::vector<std::string>{"fail pendingOverflow"});

    SCOPED_TRACE("a reader that cannot pause, and bytes past the pause's allowance");
    const auto direct = stream(3, file, chunkBytes);
    for (const auto& record : direct)
        EXPECT_TRUE(registry->handle(record, other));
    auto unpaused = sink();
    reg(unpaused, 3, file.size(), digestOf(file), DragBulkTransferClass::promisedFile, &other);
    EXPECT_EQ(unpaused->seen(), std::vector<std::string>{"fail pendingOverflow"});
    const MachineID third{"peer-c"};
    PausingReader heedless;
    for (const auto& record : stream(4, file, chunkBytes))
        EXPECT_TRUE(registry->handle(record, third, heedless.pause()));
    EXPECT_GT(heedless.pauses, 1);
    auto past = sink();
    reg(past, 4, file.size(), digestOf(file), DragBulkTransferClass::promisedFile, &third);
    EXPECT_EQ(past->seen(), std::vector<std::string>{"fail pendingOverflow"});
    EXPECT_EQ(*heedless.resumes, heedless.pauses) << "every pause it was asked for is resumed";
}

// A drag still waiting for its pulls holds the peer's early arrivals: a registration that comes long
// past the early hold and the stall timeout still gets every byte, the paused reader stays paused
// until then, and a whole small stream that came early is not expired. Once the last hold goes, the
// sweep's clock starts again from that moment.
TEST_F(DragRegistry, AHeldPeersEarlyArrivalsWaitForARegistrationHoweverLate) {
    constexpr size_t chunkBytes = 327'680;
    const Bytes file = patternBytes(12u << 20, 3);
    const Bytes small = patternBytes(4096, 5);
    const auto records = stream(1, file, chunkBytes);
    const auto smallRecords = stream(2, small, 4096);
    platform::LogCapture log;
    auto hold = registry->holdEarlyArrivals(peer);
    auto another = registry->holdEarlyArrivals(peer);
    for (const auto& record : smallRecords)
        ASSERT_TRUE(registry->handle(record, peer));
    PausingReader reader;
    size_t handed = 0;
    while (reader.pauses == 0)
        ASSERT_TRUE(registry->handle(records[handed++], peer, reader.pause()));
    for (int minute = 0; minute < 5; ++minute) {
        queues.advance(60 * second);
        registry->sweepStalledTransfers();
    }
    another.reset();  // one of two holds gone: still held
    queues.advance(DragBulkReceiveRegistry::defaultStallTimeoutNanos);
    registry->sweepStalledTransfers();
    EXPECT_TRUE(registry->isPaused(peer));
    EXPECT_EQ(*reader.resumes, 0) << "the sender waits in flow control";
    EXPECT_FALSE(log.contains("early bytes exceeded the pending buffer bound"));

    auto late = sink(), lateSmall = sink();
    ASSERT_TRUE(reg(lateSmall, 2, small.size(), digestOf(small)));
    EXPECT_EQ(lateSmall->bytes, small);
    ASSERT_TRUE(reg(late, 1, file.size(), digestOf(file)));
    EXPECT_EQ(*reader.resumes, 1);
    for (; handed < records.size(); ++handed)
        ASSERT_TRUE(registry->handle(records[handed], peer, reader.pause()));
    EXPECT_EQ(late->seen().back(), "finish " + shortDigest(file));
    EXPECT_EQ(late->bytes, file);

    SCOPED_TRACE("the hold let go: the usual early hold, counted from then");
    PausingReader unasked;
    const auto orphan = stream(3, file, chunkBytes);
    size_t fed = 0;
    while (unasked.pauses == 0)
        ASSERT_TRUE(registry->handle(orphan[fed++], peer, unasked.pause()));
    queues.advance(DragBulkReceiveRegistry::defaultStallTimeoutNanos);
    registry->sweepStalledTransfers();
    EXPECT_TRUE(registry->isPaused(peer));
    hold.reset();
    queues.advance(DragBulkReceiveRegistry::defaultEarlyHoldNanos - 1);
    registry->sweepStalledTransfers();
    EXPECT_TRUE(registry->isPaused(peer));
    queues.advance(1);
    registry->sweepStalledTransfers();
    EXPECT_FALSE(registry->isPaused(peer));
    EXPECT_EQ(*unasked.resumes, 1);
    EXPECT_TRUE(log.contains("transfer=3 reason=early bytes exceeded the pending buffer bound"));

    // A hold that outlives its registry lets go quietly.
    auto outliving = registry->holdEarlyArrivals(other);
    registry.reset();
    outliving.reset();
}

TEST_F(DragRegistry, ALiveStartWhileReplayingFailsTheRegistration) {
    feed({dragStart(1, 20), BulkChunk{1, 0, Bytes(10)}});
    auto s = sink();
    s->onReceive = [&] { EXPECT_TRUE(registry->handle(dragStart(1, 20), peer)); };
    EXPECT_TRUE(reg(s, 1, 20, Bytes(32)));
    EXPECT_EQ(s->seen(), (std::vector<std::string>{"begin 1 20", "receive 10", "fail duplicateStart"}));
}

TEST_F(DragRegistry, TheSweepExpiresArrivalsAndFailsStalledRegistrations) {
    feed({dragStart(1, 10)});
    auto waiting = sink();
    ASSERT_TRUE(reg(waiting, 2, 10, Bytes(32)));
    queues.advance(30 * second - 1);
    EXPECT_TRUE(waiting->seen().empty());
    EXPECT_TRUE(registry->handle(BulkChunk{1, 0, {1}}, peer));  // still buffered; refreshes it
    queues.advance(1 * second + 1);  // 31 s after register: the sweep at 31 s fails it
    EXPECT_EQ(waiting->seen(), std::vector<std::string>{"fail timedOut"});

    SCOPED_TRACE("an arrival that gets nothing more goes between 30 and 31 s after its last record");
    feed({dragStart(5, 10), dragStart(6, 10)});  // at 31 s
    queues.advance(30 * second - 1);
    registry->cancel(peer, 5);  // still there: the peer is asked to stop
    EXPECT_EQ(stops, (std::vector<std::pair<std::string, uint64_t>>{{"peer-a", 5}}));
    queues.advance(1);  // the sweep at 61 s
    EXPECT_FALSE(registry->handle(BulkChunk{6, 0, {1}}, peer)) << "expired silently";

    SCOPED_TRACE("without an interval there is no timer");
    platform::ManualDispatchQueueFactory quiet;
    auto untimed = DragBulkReceiveRegistry::make(
        16, 1, std::nullopt, [] { return uint64_t{0}; }, quiet);
    auto zero = DragBulkReceiveRegistry::make(
        16, 1, 0, [] { return uint64_t{0}; }, quiet);
    EXPECT_FALSE(quiet.nextDeadlineNanos().has_value());
    SCOPED_TRACE("the timer goes with the registry");
    registry.reset();
    EXPECT_FALSE(queues.nextDeadlineNanos().has_value());
}

TEST_F(DragRegistry, CancelsLocallyAndTellsThePeer) {
    registry->cancel(peer, 1);
    EXPECT_TRUE(stops.empty());

    feed({dragStart(2, 10)});
    registry->cancel(peer, 2);
    EXPECT_EQ(stops, (std::vector<std::pair<std::string, uint64_t>>{{"peer-a", 2}}));
    EXPECT_FALSE(registry->handle(BulkChunk{2, 0, {1}}, peer));

    stops.clear();
    auto s = sink();
    ASSERT_TRUE(reg(s, 3, 10, Bytes(32)));
    registry->setStopSending([&](const MachineID& p, uint64_t id) {
        EXPECT_EQ(s->seen(), std::vector<std::string>{"fail cancelled"});  // the sink is told first
        stops.emplace_back(p.raw, id);
    });
    registry->cancel(peer, 3);
    EXPECT_EQ(stops.size(), 1u);

    SCOPED_TRACE("a sink that cancels inside receive");
    stops.clear();
    auto inside = sink();
    ASSERT_TRUE(reg(inside, 4, 10, Bytes(32)));
    inside->onReceive = [&] {
        const auto thread = std::this_thread::get_id();
        inside->onFail = [&, thread] { EXPECT_EQ(std::this_thread::get_id(), thread); };
        registry->cancel(peer, 4);
        EXPECT_EQ(inside->seen().back(), "fail cancelled");  // before cancel returned
        EXPECT_EQ(stops.size(), 1u);
    };
    feed({dragStart(4, 10), BulkChunk{4, 0, Bytes(5)}});
    EXPECT_EQ(inside->seen(), (std::vector<std::string>{"begin 4 10", "receive 5", "fail cancelled"}));

    SCOPED_TRACE("a sink that cancels inside fail finds nothing");
    stops.clear();
    auto failing = sink();
    ASSERT_TRUE(reg(failing, 5, 10, Bytes(32)));
    failing->onFail = [&] { registry->cancel(peer, 5); };
    feed({BulkChunk{5, 0, Bytes(5)}});
    EXPECT_EQ(failing->seen(), std::vector<std::string>{"fail notRegistered"});
    EXPECT_TRUE(stops.empty());
}

TEST_F(DragRegistry, TearsDownOnePeer) {
    auto a = sink(), b = sink();
    ASSERT_TRUE(reg(a, 1, 10, Bytes(32)));
    ASSERT_TRUE(reg(b, 1, 10, Bytes(32), DragBulkTransferClass::promisedFile, &other));
    feed({dragStart(2, 10)});
    registry->cancelAll(peer);
    EXPECT_EQ(a->seen(), std::vector<std::string>{"fail cancelled"});
    EXPECT_TRUE(b->seen().empty());
    EXPECT_FALSE(registry->handle(BulkChunk{2, 0, {1}}, peer));
    EXPECT_TRUE(stops.empty());
}

// register on one thread while another feeds the same stream, registering before the start,
// mid-stream and after the end; every sink sees the whole stream in order and one terminal call.
TEST(DragBulkRegistryConcurrent, RegisterRacesTheStream) {
    platform::ManualDispatchQueueFactory queues;
    auto registry = DragBulkReceiveRegistry::make(
        16, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt, [] { return uint64_t{1}; },
        queues);
    const MachineID peer("peer");
    const Bytes bytes = patternBytes(4000);
    const Bytes digest = digestOf(bytes);
    for (uint64_t round = 1; round <= 1000; ++round) {
        std::vector<BulkRecord> records;
        records.emplace_back(dragStart(round, bytes.size()));
        for (uint32_t seq = 0; seq < 8; ++seq)
            records.emplace_back(
                BulkChunk{round, seq, Bytes(bytes.begin() + seq * 500, bytes.begin() + (seq + 1) * 500)});
        records.emplace_back(BulkEnd{round, digest});
        auto s = std::make_shared<RecordingSink>();
        std::atomic<int> fed = 0;
        const int registerAfter =
            static_cast<int>(round % 3) * 5;  // before the start, mid-stream, after the end
        std::thread feeder([&] {
            for (const auto& r : records) {
                EXPECT_TRUE(registry->handle(r, peer));
                ++fed;
            }
        });
        while (fed.load() < registerAfter)
            std::this_thread::yield();
        EXPECT_TRUE(registry->registerTransfer(peer, round, bytes.size(), digest, s,
                                               DragBulkTransferClass::boundedValue));
        feeder.join();
        std::vector<std::string> expected{"begin " + std::to_string(round) + " 4000"};
        for (int i = 0; i < 8; ++i)
            expected.push_back("receive 500");
        expected.push_back("finish " + bulktest::hex(digest).substr(0, 8));
        ASSERT_EQ(s->seen(), expected) << "round " << round;
        ASSERT_EQ(s->bytes, bytes);
    }
}

}  // namespace
}  // namespace ferrovel
