/*
 * Tests how one Mac numbers, registers, paces, cancels and ends the batches of files it sends over
 * a bulk channel. The first tests drive PeerSessionCore directly, passing IDs and times by hand,
 * and check its bookkeeping sets after each call. The pacing test runs one session against a
 * manual clock, and the loopback tests join two sessions, send real files and read what the
 * recording owners on both sides were told. Most loopback tests follow one pattern: stamp fresh
 * motion so chunks trickle, start a batch, disturb it, clear the motion, then pump until a
 * terminal appears. Because a batch must end exactly once, they compare whole lists of terminals
 * instead of looking for one.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Session/ClipboardBundleStaging.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "FerrovelNet/tests/PeerSessionSideChannels.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using sessiontest::SideChannelLink;
using sessiontest::TwoMacHarness;
using Phase = PeerSessionPhase;
using Terminal = BulkSendTerminal;

// The bit that keeps the two Macs' IDs apart on one link, where both allocate from counters of
// their own.
constexpr uint64_t top = PeerSessionCore::sideBitValue;

// A batch and its transfers draw from the same counter, so a transfer's ID is above that of its
// batch. Pruning and several loopback tests below lean on this order.
TEST(PeerSessionBatchesCore, IDsCarryTheSideBitAndShareOneCounter) {
    struct Row {
        std::string self;
        std::string peer;
        uint64_t sideBit;
    };
    // The Mac whose ID sorts after its peer's sets the bit. Equal IDs count as not after, so the
    // third row expects 0.
    for (const auto& row : {Row{"machine-b", "machine-a", top}, Row{"machine-a", "machine-b", 0},
                            Row{"machine-a", "machine-a", 0}}) {
        SCOPED_TRACE(row.self + " of " + row.peer);
        PeerSessionCore core;
        core.peerID = row.peer;
        uint64_t batch = core.allocateBulkID(row.self);
        uint64_t transfer = core.allocateBulkID(row.self);
        EXPECT_EQ(batch, row.sideBit | 1);
        EXPECT_EQ(transfer, row.sideBit | 2);
        EXPECT_TRUE(core.isOwnBulkID(transfer, row.self));
        // Ownership needs more than the right side bit: 3 has not been handed out yet, and 0 is
        // never an ID because counting starts at 1.
        EXPECT_FALSE(core.isOwnBulkID(row.sideBit | 3, row.self));
        EXPECT_FALSE(core.isOwnBulkID(row.sideBit, row.self));
        // A link reset leaves the counter alone: IDs never repeat on the link.
        (void)core.resetLinkBulk(5);
        EXPECT_EQ(core.allocateBulkID(row.self), row.sideBit | 3);
    }
}

// An ID may be forgotten only when it lies below every batch in flight, since a running batch can
// use only IDs above its own. Even then it stays for 10 s, counted from the prune that first found
// it eligible.
TEST(PeerSessionBatchesCore, CanceledIDsArePrunedOnceNoBatchCanUseThem) {
    PeerSessionCore core;
    core.inFlightBulkBatchIDs = {7, 9};
    core.canceledBulkIDs = {5, 8};
    uint64_t t = 100 * second;
    // With 7 the lowest batch in flight, 5 is eligible and gets a first-seen time. 8 could still
    // be a transfer of batch 7, so no clock starts for it.
    core.pruneCanceledBulkIDs(t);
    EXPECT_EQ(core.canceledBulkIDs, (std::set<uint64_t>{5, 8}));
    EXPECT_EQ(core.canceledBulkIDsFirstSeenNanos, (std::map<uint64_t, uint64_t>{{5, t}}));
    // The limit is inclusive: one nanosecond short of 10 s keeps the ID, exactly 10 s drops it
    // together with its first-seen entry.
    core.pruneCanceledBulkIDs(t + 10 * second - 1);
    EXPECT_EQ(core.canceledBulkIDs, (std::set<uint64_t>{5, 8}));
    core.pruneCanceledBulkIDs(t + 10 * second);
    EXPECT_EQ(core.canceledBulkIDs, (std::set<uint64_t>{8}));
    EXPECT_TRUE(core.canceledBulkIDsFirstSeenNanos.empty());
    // Age alone removes nothing: 8 outlives 100 s because batch 7 is still in flight.
    core.pruneCanceledBulkIDs(t + 100 * second);
    EXPECT_EQ(core.canceledBulkIDs, (std::set<uint64_t>{8}));

    // Nothing in flight: every ID goes 10 s after the prune that first saw it.
    core.inFlightBulkBatchIDs.clear();
    core.canceledBulkIDs.insert(3);
    // 8 was never timed while batch 7 ran, so its 10 s begin here, together with those of the new
    // 3. Both go at t + 210 s.
    core.pruneCanceledBulkIDs(t + 200 * second);
    EXPECT_EQ(core.canceledBulkIDs, (std::set<uint64_t>{3, 8}));
    core.pruneCanceledBulkIDs(t + 210 * second);
    EXPECT_TRUE(core.canceledBulkIDs.empty());
    EXPECT_TRUE(core.canceledBulkIDsFirstSeenNanos.empty());
}

// A peer that cancels every ID this Mac ever allocated cannot grow the set without bound: the
// oldest IDs go first.
TEST(PeerSessionBatchesCore, CanceledIDsAreBounded) {
    PeerSessionCore core;
    core.peerID = "machine-b";
    const std::string self = "machine-a";
    // This batch gets ID 1, below every ID canceled later, so pruning by age cannot touch them and
    // only the size cap can shrink the set.
    core.inFlightBulkBatchIDs = {core.allocateBulkID(self)};
    std::vector<uint64_t> ids;
    // 100 more than the cap, so that many must be pushed out. IDs grow with each allocation, which
    // makes the front of the list the oldest.
    for (size_t i = 0; i < PeerSessionCore::maxCanceledBulkIDs + 100; ++i)
        ids.push_back(core.allocateBulkID(self));
    for (uint64_t id : ids)
        core.notePeerCancel(id, *core.inFlightBulkBatchIDs.begin(), self, 1 * second);
    EXPECT_EQ(core.canceledBulkIDs.size(), PeerSessionCore::maxCanceledBulkIDs);
    EXPECT_TRUE(core.canceledBulkIDs.contains(ids.back()));
    EXPECT_FALSE(core.canceledBulkIDs.contains(ids.front()));
}

// Supplies real BulkChannel objects for tests that only compare their pointers; no data is sent
// through them.
struct PeerSessionBatchesBookkeeping : ::testing::Test {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(0);
    std::shared_ptr<platform::LiveNetwork> network =
        platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    std::shared_ptr<BulkChannel> channel(uint16_t port = 7000) {
        return BulkChannel::make(
            network->makeConnection(platform::NetworkEndpoint::hostPort("127.0.0.1", port),
                                    platform::NetworkParameters::tcp(nullptr)),
            *queues);
    }
};

// Follows batches through the three ways out of the bookkeeping: finishing, losing their channel
// and a link reset. Whichever comes first removes the batch, so a later one gets an empty result
// and has nothing to report.
TEST_F(PeerSessionBatchesBookkeeping, EveryBatchEndsOnceWhicheverPathFindsIt) {
    PeerSessionCore core;
    // Only this channel becomes the core's current one. The other stands for a channel that has
    // since been replaced, and registering on it is refused.
    auto first = core.bulk.channel = channel();
    auto other = channel(7001);
    using Key = PeerSessionCore::OutboundClipboardPullKey;
    EXPECT_EQ(core.registerOutboundBatch(1, other.get(), std::nullopt, 10),
              PeerSessionCore::BatchRefusal::channelReplaced);
    // An empty result means the batch was accepted; otherwise it holds the reason for the refusal.
    EXPECT_FALSE(core.registerOutboundBatch(1, first.get(), Key{4, 0}, 10));
    EXPECT_EQ(core.registerOutboundBatch(2, first.get(), Key{4, 0}, 10),
              PeerSessionCore::BatchRefusal::duplicatePull);
    // A refused batch must leave no trace, or it would stay in flight with nobody to finish it.
    EXPECT_FALSE(core.inFlightBulkBatchIDs.contains(2));

    // A single transfer's cancel makes its check true; the batch still ends sent.
    core.cancelBulkID(3, 11);
    // The first argument is the transfer and the second its batch. Canceling 3 stops that transfer
    // alone, so 4 in the same batch goes on.
    EXPECT_TRUE(core.isBulkSendCanceled(3, 1));
    EXPECT_FALSE(core.isBulkSendCanceled(4, 1));
    EXPECT_EQ(core.finishOutboundBatch(1, 12), PeerSessionCore::BatchEnd::sent);
    EXPECT_FALSE(core.finishOutboundBatch(1, 12));
    // Transfer 4 was never canceled, but its batch is no longer in flight, and that alone makes
    // the check true. A sender still working for a finished batch stops this way.
    EXPECT_TRUE(core.isBulkSendCanceled(4, 1));
    // The pull is free again once its batch finished.
    EXPECT_FALSE(core.registerOutboundBatch(5, first.get(), Key{4, 0}, 13));
    // Here the canceled ID is the batch's own, unlike transfer 3 above, so the batch ends canceled
    // instead of sent.
    core.cancelBulkID(5, 13);
    EXPECT_EQ(core.finishOutboundBatch(5, 14), PeerSessionCore::BatchEnd::canceled);

    // Detaching takes only the channel's batches; they count as canceled and end nowhere else.
    EXPECT_FALSE(core.registerOutboundBatch(6, first.get(), std::nullopt, 15));
    core.lastClipboardBatchID = 6;
    // Entered by hand because registerOutboundBatch would refuse this channel, which is not the
    // current one.
    core.outboundBulkChannelsByBatchID[8] = other;
    core.inFlightBulkBatchIDs.insert(8);
    // Despite its name this call changes state: it removes the channel's batches, marks them
    // canceled and forgets the last clipboard batch if it was among them. Batch 8 belongs to the
    // other channel and stays.
    EXPECT_EQ(core.batchIDs(first.get(), 16), (std::vector<uint64_t>{6}));
    EXPECT_TRUE(core.canceledBulkIDs.contains(6));
    EXPECT_FALSE(core.lastClipboardBatchID);
    EXPECT_FALSE(core.finishOutboundBatch(6, 17));
    EXPECT_TRUE(core.batchIDs(first.get(), 17).empty());

    // A link reset takes the rest, without marking them canceled.
    core.lastClipboardBatchID = 8;
    // Batch 8 must not be marked canceled, in contrast to batch 6 above, which was detached with
    // its channel.
    EXPECT_EQ(core.takeAllOutboundBatches(18), (std::vector<uint64_t>{8}));
    EXPECT_FALSE(core.canceledBulkIDs.contains(8));
    EXPECT_FALSE(core.lastClipboardBatchID);
    EXPECT_TRUE(core.inFlightBulkBatchIDs.empty());
    EXPECT_TRUE(core.takeAllOutboundBatches(19).empty());
}

// A batch stalls when 45 s pass without progress, and the answer is the channel to give up, or
// null while nothing is stalled.
TEST_F(PeerSessionBatchesBookkeeping, AStalledBatchGivesUpItsChannel) {
    PeerSessionCore core;
    auto live = core.bulk.channel = channel();
    EXPECT_FALSE(core.registerOutboundBatch(1, live.get(), std::nullopt, 0));
    // Registration at 0 counts as the first progress, so a batch that never sends a byte is caught
    // as well.
    EXPECT_FALSE(core.stalledBulkChannel(45 * second - 1, PeerSession::bulkSendStallNanos));
    core.noteBatchProgress(1, 10 * second);
    EXPECT_FALSE(core.stalledBulkChannel(55 * second - 1, PeerSession::bulkSendStallNanos));
    // Progress at 10 s moves the deadline to 10 + 45 = 55 s, inclusive: one nanosecond earlier the
    // channel was still kept.
    EXPECT_EQ(core.stalledBulkChannel(55 * second, PeerSession::bulkSendStallNanos), live);
}

// The session's pacing of its own writes, in virtual time.
struct PeerSessionBatchesPacing : ::testing::Test {
    TwoMacHarness harness;
    // The test calls the pacing methods on this session directly, so it needs no link to the
    // endpoint given here.
    std::shared_ptr<PeerSession> session = PeerSession::make(
        "machine-b", PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", 9)),
        DeviceRole::host, nullptr, harness.a.owner);
    uint64_t now() { return harness.queues->clock()->uptimeNanos(); }
};

// Two separate brakes apply while motion is fresh, that is under 250 ms old: the send window
// shrinks from 8 records to 1, and the release after a chunk's write is held for 4 ms.
TEST_F(PeerSessionBatchesPacing, AChunkYieldsToMotionAndOtherRecordsNever) {
    struct Row {
        const char* what;
        BulkTag tag;
        std::optional<uint64_t> motionAgoNanos;
        uint64_t heldNanos;
    };
    const Row rows[] = {
        {"chunk 100 ms after motion", BulkTag::chunk, 100'000'000, 4'000'000},
        {"chunk 249.999999 ms after motion", BulkTag::chunk, 249'999'999, 4'000'000},
        {"chunk 250 ms after motion", BulkTag::chunk, 250'000'000, 0},
        {"chunk without motion", BulkTag::chunk, std::nullopt, 0},
        {"end 100 ms after motion", BulkTag::end, 100'000'000, 0},
        {"start 100 ms after motion", BulkTag::start, 100'000'000, 0},
    };
    // Moves the clock well past 250 ms first. The times are unsigned, so now() minus the motion's
    // age would otherwise wrap around or hit 0, which stands for no motion.
    harness.manual->advance(second);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        uint64_t motion = row.motionAgoNanos ? now() - *row.motionAgoNanos : 0;
        session->withLock([&](PeerSession::Core& core) { core.lastMotionSendNanos = motion; });
        // The window depends on motion alone and not on the tag: the end and start rows also get
        // 1, though their release is not held.
        EXPECT_EQ(session->bulkSendWindowNow(),
                  row.motionAgoNanos && *row.motionAgoNanos < 250'000'000 ? 1 : 8);
        bool released = false;
        // The callback marks the point where the next write may go. Running until idle without
        // advancing the clock shows whether it was released at once.
        session->finishPacedBulkWrite(row.tag, [&] { released = true; });
        harness.manual->runUntilIdle();
        EXPECT_EQ(released, row.heldNanos == 0);
        // Activity is stamped when the write finishes, not when the hold ends; the clock has not
        // moved since, so this holds for delayed chunks too.
        EXPECT_EQ(TwoMacHarness::snapshot(session).lastBulkActivityNanos, now());
        if (row.heldNanos) {
            // Pins the hold to exactly 4 ms: still closed at 3,999,999 ns, open one nanosecond
            // later.
            harness.manual->advance(row.heldNanos - 1);
            EXPECT_FALSE(released);
            harness.manual->advance(1);
            EXPECT_TRUE(released);
        }
    }
}

// Over real TLS on loopback, queues pumped by the test in virtual time.
struct PeerSessionBatchesLoopback : ::testing::Test {
    // Members are destroyed in reverse order, so the link and the harness go before the folder
    // that holds their bulk roots, and the log goes last.
    platform::LogCapture log;
    std::unique_ptr<platform::testing::TemporaryFolder> folder = bulktest::makeFastTemporaryFolder();
    TwoMacHarness harness;
    SideChannelLink link;

    // The roots must be in place before the link can receive files. The wait covers both ends,
    // because the dialer can see its channel working before the inbound side has one. If an
    // assertion fails here, the test body is skipped but TearDown still runs.
    void SetUp() override {
        sessiontest::giveBulkRoots(harness, folder->path());
        link =
            sessiontest::establishLink(harness, CapabilityFlags::bulk | CapabilityFlags::nativeDragHandoffV1);
        ASSERT_TRUE(link.dialer && link.inbound);
        sessiontest::freezeTicks(link);
        link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
        ASSERT_TRUE(harness.pumpUntil([&] {
            return sessiontest::bulkOf(link.inbound) &&
                   TwoMacHarness::snapshot(link.dialer).lastBulkActivityNanos != 0;
        }));
    }
    void TearDown() override { sessiontest::closeSideChannels(harness); }

    // Writes a source file under "out". The content follows from size and seed, and the name lets
    // a received file be matched with its original.
    std::filesystem::path file(const std::string& name, size_t size, uint32_t seed) {
        auto path = folder->path() / "out" / name;
        bulktest::writeFile(path, bulktest::patternBytes(size, seed));
        return path;
    }
    // Returns every terminal reported for the batch, in a list, so that a second one shows up as
    // an extra element instead of overwriting the first.
    std::vector<Terminal> terminalsOf(uint64_t batchID) {
        std::vector<Terminal> found;
        for (auto& [key, terminal] : harness.a.owner->sendTerminals())
            if (key.operationID == batchID && key.peerID == harness.b.machineID)
                found.push_back(terminal);
        return found;
    }
    // Motion keeps flowing: the window is one record and every chunk waits 4 ms of virtual time.
    void holdForMotion() {
        // One stamp lasts 250 ms of virtual time. Tests that step 4 ms at a time therefore stay
        // within it for about 60 steps.
        auto now = harness.queues->clock()->uptimeNanos();
        link.dialer->withLock([&](PeerSession::Core& core) { core.lastMotionSendNanos = now; });
    }
    void releaseMotion() {
        link.dialer->withLock([&](PeerSession::Core& core) { core.lastMotionSendNanos = 0; });
        // Clearing the stamp does not recall a hold that is already running, so the clock also
        // moves on by one full hold to let that chunk go.
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
    }
};

TEST_F(PeerSessionBatchesLoopback, AThreeFileBatchArrivesIntactAndEndsSentOnce) {
    auto items = BulkSender::enumerate(
        {file("one.bin", 10, 1), file("two.bin", 600'000, 2), file("three.bin", 262'144, 3)});
    ASSERT_EQ(items.size(), 3u);
    auto started = link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0);
    ASSERT_TRUE(std::holds_alternative<BulkSendHandle>(started));
    auto handle = std::get<BulkSendHandle>(started);
    // The dialer's side bit is clear in this harness, so its first ID is plain 1.
    EXPECT_EQ(handle.key, (PeerOperationKey{harness.b.machineID, 1}));
    EXPECT_EQ(handle.fileCount, 3);
    EXPECT_EQ(handle.bytesTotal, 10u + 600'000 + 262'144);
    ASSERT_TRUE(harness.pumpUntil(
        [&] { return harness.b.owner->receivedFiles().size() == 3 && !terminalsOf(1).empty(); }));
    // Drains whatever is still queued before the terminals are compared, so that a late second one
    // would be seen.
    harness.manual->runUntilIdle();
    EXPECT_EQ(terminalsOf(1), std::vector<Terminal>{Terminal::sent()});
    for (const auto& received : harness.b.owner->receivedFiles()) {
        SCOPED_TRACE(received.url.filename().string());
        EXPECT_EQ(received.batchID, 1u);
        auto original = folder->path() / "out" / received.url.filename();
        EXPECT_EQ(bulktest::sha256sum(received.url), bulktest::sha256sum(original));
    }
    EXPECT_GT(harness.a.owner->sendProgressReports(), 0);
    auto a = TwoMacHarness::snapshot(link.dialer);
    EXPECT_TRUE(a.inFlightBulkBatchIDs.empty());
    // One ID for the batch and one for each of the three files: 1, then 2 to 4.
    EXPECT_EQ(a.bulkIDCounter, 4u);
}

// Two batches share the channel when a new one takes its place. Each must fail with the same
// reason, including the second, which has the first ahead of it in a window of one record.
TEST_F(PeerSessionBatchesLoopback, ReplacingTheChannelFailsEachRunningBatchOnce) {
    holdForMotion();
    auto items = BulkSender::enumerate({file("big.bin", 2'000'000, 5)});
    auto first =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0));
    auto second =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0));
    // Lets the sending get under way, so the replacement hits batches with work outstanding.
    harness.manual->runUntilIdle();
    harness.manual->advance(PeerSession::chunkHoldBackNanos);
    link.dialer->dialBulkChannel(*link.dialer->controlDialEndpoint());
    releaseMotion();
    ASSERT_TRUE(
        harness.pumpUntil([&] { return TwoMacHarness::snapshot(link.dialer).inFlightBulkBatchIDs.empty(); }));
    // Holds and callbacks left over from the old channel get 40 ms to fire. If they could still
    // end a batch, a second terminal would appear below.
    for (int i = 0; i < 10; ++i)
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
    for (auto id : {first.key.operationID, second.key.operationID})
        EXPECT_EQ(terminalsOf(id), std::vector<Terminal>{Terminal::failed("bulk channel replaced")});
}

// Sends both forms of the cancel record: a transfer ID of 0 covers the whole batch, while a
// nonzero one drops that file and lets the rest continue.
TEST_F(PeerSessionBatchesLoopback, PeerCancelsOfAWholeBatchAndOfOneTransfer) {
    holdForMotion();
    auto items = BulkSender::enumerate({file("a.bin", 1'500'000, 6), file("b.bin", 1000, 7)});
    auto whole =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0));
    harness.manual->runUntilIdle();
    // Mac B cancels the batch while its first file streams.
    sessiontest::bulkOf(link.inbound)->send(BulkRecord(BulkCancel{0, whole.key.operationID}));
    // The cancel must be noted at the sender before motion is released, or the batch could run to
    // its end first and be reported as sent.
    ASSERT_TRUE(harness.pumpUntil([&] {
        return TwoMacHarness::snapshot(link.dialer).canceledBulkIDs.contains(whole.key.operationID);
    }));
    releaseMotion();
    // The clock is advanced in each round because a held chunk waits on virtual time, which
    // pumping alone need not move.
    ASSERT_TRUE(harness.pumpUntil([&] {
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
        return !terminalsOf(whole.key.operationID).empty();
    }));
    EXPECT_EQ(terminalsOf(whole.key.operationID), std::vector<Terminal>{Terminal::canceled()});

    holdForMotion();
    auto single =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0));
    harness.manual->runUntilIdle();
    // The first file's transfer takes the next ID after its batch, as both come from the same
    // counter.
    uint64_t firstTransfer = single.key.operationID + 1;
    sessiontest::bulkOf(link.inbound)->send(BulkRecord(BulkCancel{firstTransfer, single.key.operationID}));
    ASSERT_TRUE(harness.pumpUntil(
        [&] { return TwoMacHarness::snapshot(link.dialer).canceledBulkIDs.contains(firstTransfer); }));
    releaseMotion();
    ASSERT_TRUE(harness.pumpUntil([&] {
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
        return !terminalsOf(single.key.operationID).empty();
    }));
    EXPECT_EQ(terminalsOf(single.key.operationID), std::vector<Terminal>{Terminal::sent()});
    // Only the second file of that batch arrived.
    ASSERT_TRUE(harness.pumpUntil([&] { return !harness.b.owner->receivedFiles().empty(); }));
    auto received = harness.b.owner->receivedFiles();
    // Counts over both batches: the first one delivered nothing, since it was canceled during its
    // first file and never reached the second.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].url.filename(), "b.bin");
}

// Only one clipboard bundle is worth sending at a time, so a new one replaces the last. Batches
// that answer a pull stand outside this rule and are limited by their key instead.
TEST_F(PeerSessionBatchesLoopback, ANewClipboardBatchCancelsTheLastOnBothMacs) {
    holdForMotion();
    auto items = BulkSender::enumerate({file("rep.bin", 1'000'000, 8)});
    auto first =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::clipboard, std::nullopt, 0));
    harness.manual->runUntilIdle();
    harness.manual->advance(PeerSession::chunkHoldBackNanos);
    // A pull batch is no clipboard bundle: it supersedes nothing.
    auto pull =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::clipboard, BulkPull{9, 0}, 0));
    EXPECT_TRUE(harness.a.owner->canceledBatches().empty());
    // The same offer and file index are already being served, so the request is refused while that
    // batch runs.
    EXPECT_EQ(std::get<PeerSession::BatchRefusal>(
                  link.dialer->sendFileBatch(items, BulkOrigin::clipboard, BulkPull{9, 0}, 0)),
              PeerSession::BatchRefusal::duplicatePull);
    auto second =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::clipboard, std::nullopt, 0));
    // The owner hears of the canceled batch during the call itself; no pumping is needed. The pull
    // does not appear in the list.
    EXPECT_EQ(harness.a.owner->canceledBatches(), std::vector<uint64_t>{first.key.operationID});
    EXPECT_EQ(TwoMacHarness::snapshot(link.dialer).lastClipboardBatchID, second.key.operationID);
    releaseMotion();
    ASSERT_TRUE(harness.pumpUntil([&] {
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
        return !terminalsOf(first.key.operationID).empty() && !terminalsOf(second.key.operationID).empty() &&
               !terminalsOf(pull.key.operationID).empty();
    }));
    EXPECT_EQ(terminalsOf(first.key.operationID), std::vector<Terminal>{Terminal::canceled()});
    EXPECT_EQ(terminalsOf(second.key.operationID), std::vector<Terminal>{Terminal::sent()});
    // Mac B dropped the first batch's transfer on the cancel record.
    ASSERT_TRUE(harness.pumpUntil([&] { return !harness.b.owner->failedTransfers().empty(); }));
    // The receiver reports the dropped transfer, not the batch, hence the ID one above the
    // batch's.
    EXPECT_EQ(harness.b.owner->failedTransfers()[0].transferID, first.key.operationID + 1);

    // Canceling the clipboard batch sends one cancel; with none left, nothing.
    link.dialer->cancelOutboundClipboardBatch();
    // The second batch had already ended sent, yet it stayed the last clipboard batch until this
    // call, which is why its ID is now marked canceled.
    EXPECT_FALSE(TwoMacHarness::snapshot(link.dialer).lastClipboardBatchID);
    EXPECT_TRUE(TwoMacHarness::snapshot(link.dialer).canceledBulkIDs.contains(second.key.operationID));
    link.dialer->cancelOutboundClipboardBatch();
}

TEST_F(PeerSessionBatchesLoopback, APullCanceledByItsReceiverStopsAtTheSenderAndLeavesNoFile) {
    // Mac B asked for file 0 of offer 9; Mac A serves it one chunk at a time while motion flows.
    link.inbound->withLock([](PeerSession::Core& core) { core.pendingClipboardPulls.push_back({9, 0}); });
    holdForMotion();
    // Large enough that most of the file is still unsent when the cancel comes after the first
    // chunks.
    auto items = BulkSender::enumerate({file("large.bin", 8'000'000, 9)});
    auto pull =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::clipboard, BulkPull{9, 0}, 0));
    // Waits until B holds at least one whole chunk, so the cancel has a real partial file to
    // discard.
    ASSERT_TRUE(harness.pumpUntil([&] {
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
        auto receiver = link.inbound->bulkReceiver();
        return receiver && receiver->partialByteCount(9, 0) >= TransferSequencer::chunkSize;
    }));

    // B's cancel ends its own receiving at once and tells A, whose sending stops.
    link.inbound->cancelBulk(pull.key.operationID);
    // Checked without pumping: B drops its partial data inside cancelBulk and does not wait for A
    // to react.
    EXPECT_EQ(link.inbound->bulkReceiver()->partialByteCount(9, 0), 0u);
    releaseMotion();
    ASSERT_TRUE(harness.pumpUntil([&] {
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
        return !terminalsOf(pull.key.operationID).empty();
    }));
    EXPECT_EQ(terminalsOf(pull.key.operationID), std::vector<Terminal>{Terminal::canceled()});
    harness.manual->runUntilIdle();

    // The chunks A sent before it heard find no transfer: nothing lands and no partial comes back.
    EXPECT_TRUE(harness.b.owner->receivedFiles().empty());
    auto failed = harness.b.owner->failedTransfers();
    // Late chunks must not open a new transfer or report another failure, so there is exactly one
    // entry, and it carries the offer that B asked for.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, "canceled");
    EXPECT_EQ(failed[0].pullOfferID, 9u);
    EXPECT_EQ(link.inbound->bulkReceiver()->partialByteCount(9, 0), 0u);
    // Folders may remain under the pull root, but no regular file, finished or partial.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder->path() / "b-pulls"))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

// Sends two clipboard bundles as staged files, the second while the first is still going out. The
// first must end canceled, the second must arrive byte for byte, and no staged file of either may
// remain.
TEST_F(PeerSessionBatchesLoopback, ARichBundleGoesByBulkUnderItsAnnouncedNamesAndANewerOneCancelsIt) {
    // Adds the clipboard capabilities to those agreed in SetUp, which covered only bulk and native
    // drag.
    link.dialer->withLock([](PeerSession::Core& core) {
        core.peerCapabilities |= CapabilityFlags::clipboard | CapabilityFlags::richClipboardText;
    });
    auto staging = ClipboardBundleStaging::directory();
    ASSERT_TRUE(staging);
    auto stagedFiles = [&] {
        std::set<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(*staging))
            files.insert(entry.path());
        return files;
    };
    // The staging directory may already hold files, so later checks look only at what was added
    // since this point.
    auto before = stagedFiles();
    // Text of the given size: letters in the pattern's order.
    auto bytes = [](size_t size, uint32_t seed) {
        auto text = bulktest::patternBytes(size, seed);
        // Folds each byte into a to z, for example 27 into b, so that the content is valid text.
        for (auto& byte : text)
            byte = static_cast<uint8_t>('a' + byte % 26);
        return text;
    };
    // Neighboring seeds give the two representations different content, and 20 against 30 keeps
    // the bundles apart, so mixed-up files would fail the comparison.
    auto bundleOf = [&](uint32_t seed) {
        return ClipboardRepresentationBundle(
            {{ClipboardTextUTI::plainText, bytes(600'000, seed)}, {ClipboardTextUTI::html, bytes(70'000, seed + 1)}});
    };
    auto send = [&](uint64_t sequence, const ClipboardRepresentationBundle& bundle) {
        // The route is given outright as needing bulk, so this test does not depend on how a route
        // is chosen from the bundle's size.
        return link.dialer->sendClipboardBundle(sequence, bundle,
                                                ClipboardBundleRoute{ClipboardBundleRoute::Kind::needsBulk, bundle},
                                                ClipboardDirection::twoWay, std::nullopt);
    };

    holdForMotion();
    auto firstBundle = bundleOf(20);
    ASSERT_TRUE(send(1, firstBundle));
    // The call does not return a batch ID, so it is read from the state that the send leaves
    // behind.
    auto first = TwoMacHarness::snapshot(link.dialer).lastClipboardBatchID;
    ASSERT_TRUE(first);
    harness.manual->runUntilIdle();
    auto staged = stagedFiles();
    std::erase_if(staged, [&](const auto& path) { return before.contains(path); });
    // One staged file for each representation, both present while the batch is still being sent.
    EXPECT_EQ(staged.size(), 2u);

    auto secondBundle = bundleOf(30);
    ASSERT_TRUE(send(2, secondBundle));
    auto second = TwoMacHarness::snapshot(link.dialer).lastClipboardBatchID;
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(harness.a.owner->canceledBatches(), std::vector<uint64_t>{*first});
    releaseMotion();
    ASSERT_TRUE(harness.pumpUntil([&] {
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
        return !terminalsOf(*first).empty() && !terminalsOf(*second).empty();
    }));
    EXPECT_EQ(terminalsOf(*first), std::vector<Terminal>{Terminal::canceled()});
    EXPECT_EQ(terminalsOf(*second), std::vector<Terminal>{Terminal::sent()});

    auto receivedOfSecond = [&] {
        std::vector<sessiontest::RecordingOwner::ReceivedFile> found;
        // Filters by batch so that anything delivered from the first bundle cannot be mistaken for
        // part of the second.
        for (const auto& received : harness.b.owner->receivedFiles())
            if (received.batchID == *second)
                found.push_back(received);
        return found;
    };
    ASSERT_TRUE(harness.pumpUntil([&] { return receivedOfSecond().size() == 2; }));
    for (const auto& received : receivedOfSecond()) {
        SCOPED_TRACE(received.url.filename().string());
        bool matched = false;
        for (size_t i = 0; i < secondBundle.representations().size(); ++i) {
            // The receiver keeps the name formed from batch ID and index, and that name is what
            // ties a file to its representation.
            if (received.url.filename() != ClipboardBundleStaging::relativePath(*second, i))
                continue;
            matched = true;
            EXPECT_EQ(bulktest::readFile(received.url), secondBundle.representations()[i].data);
        }
        // Without this, a file under an unexpected name would skip the content check and pass.
        EXPECT_TRUE(matched);
    }
    // Every staged file of both bundles is gone once its sender finished.
    for (const auto& path : stagedFiles())
        EXPECT_TRUE(before.contains(path)) << path;
}

TEST_F(PeerSessionBatchesLoopback, TheTickRecyclesTheChannelOfAStalledBatch) {
    // Ensures that subtracting the stall time from the clock further down cannot wrap below zero.
    // It comes before the motion stamp, which would be stale after 45 s.
    harness.manual->advance(PeerSession::bulkSendStallNanos);
    holdForMotion();
    auto items = BulkSender::enumerate({file("slow.bin", 1'000'000, 10)});
    auto stalled =
        std::get<BulkSendHandle>(link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0));
    harness.manual->runUntilIdle();
    // The batch has only just started, so this tick must leave the channel alone. The next one
    // differs only in the age of the last progress.
    link.dialer->bulkTick();
    EXPECT_TRUE(sessiontest::bulkOf(link.dialer));
    auto now = harness.queues->clock()->uptimeNanos();
    link.dialer->withLock([&](PeerSession::Core& core) {
        // Backdates the progress to exactly the limit. Advancing the clock by 45 s instead would
        // let the held chunks go out and count as progress.
        core.outboundBulkLastProgressNanosByBatchID[stalled.key.operationID] =
            now - PeerSession::bulkSendStallNanos;
    });
    link.dialer->bulkTick();
    // The tick drops the channel and reports the failure before it returns.
    EXPECT_FALSE(sessiontest::bulkOf(link.dialer));
    EXPECT_EQ(terminalsOf(stalled.key.operationID),
              std::vector<Terminal>{Terminal::failed("bulk send stalled")});
    releaseMotion();
    // The stall counts as a loss: the dialer comes back after half a second.
    harness.manual->advance(500'000'000);
    EXPECT_TRUE(sessiontest::bulkOf(link.dialer));
    for (int i = 0; i < 5; ++i)
        harness.manual->advance(PeerSession::chunkHoldBackNanos);
    // Chunks held for the lost channel have had 20 ms to fire, and the batch still has a single
    // terminal.
    EXPECT_EQ(terminalsOf(stalled.key.operationID).size(), 1u);
}

TEST_F(PeerSessionBatchesLoopback, NativeDragUploadsCompareTheDeclaredDigest) {
    auto path = file("drag.bin", 300'000, 9);
    // Enumerated once, while the file exists, so the last row can still offer the item after its
    // source is deleted.
    auto item = BulkSender::enumerate({path}).at(0);
    auto declared = platform::SHA256::hash(bulktest::readFile(path));
    Bytes digest(declared.begin(), declared.end());
    struct Row {
        const char* what;
        std::function<void()> before;
        Bytes expected;
        std::optional<NativeDragBulkSendFailure> outcome;
    };
    // Altering the declared digest by one bit has the same effect as altering the file: the two no
    // longer agree.
    Bytes changed = digest;
    changed[0] ^= 1;
    // The row that deletes the file has to stay last, since the others read it. A digest one byte
    // short of the 32 of SHA-256 counts as a mismatch, not as an error of its own.
    const Row rows[] = {
        {"unchanged file", [] {}, digest, std::nullopt},
        {"file changed after its digest was declared", [] {}, changed,
         NativeDragBulkSendFailure::digestMismatch},
        {"31-byte digest", [] {}, Bytes(digest.begin(), digest.end() - 1),
         NativeDragBulkSendFailure::digestMismatch},
        {"source gone", [&] { std::filesystem::remove(path); }, digest,
         NativeDragBulkSendFailure::unreadableSource},
    };
    // These IDs are chosen by the caller and not taken from the session's counter; the rows use
    // 501 to 504.
    uint64_t transferID = 500;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.before();
        // The outer optional tells whether the completion ran, the inner one which failure it
        // gave. A finished upload is thus an engaged outer value around an empty inner one.
        std::optional<std::optional<NativeDragBulkSendFailure>> outcome;
        uint64_t progressed = 0;
        link.dialer->sendNativeDragRepresentation(
            item, ++transferID, item.totalBytes, row.expected,
            [&](uint64_t sent, uint64_t) { progressed = sent; },
            [&](std::optional<NativeDragBulkSendFailure> failure) { outcome = failure; });
        ASSERT_TRUE(harness.pumpUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, row.outcome);
        if (!row.outcome) {
            // The last progress report of a successful upload must reach the full 300,000 bytes.
            EXPECT_EQ(progressed, item.totalBytes);
        }
    }
    EXPECT_TRUE(TwoMacHarness::snapshot(link.dialer).inFlightBulkBatchIDs.empty());

    // Refused before anything is queued.
    link.dialer->withLock([](PeerSession::Core& core) { core.peerCapabilities = CapabilityFlags::bulk; });
    std::optional<NativeDragBulkSendFailure> refused;
    link.dialer->sendNativeDragRepresentation(
        item, 900, 0, digest, {}, [&](std::optional<NativeDragBulkSendFailure> f) { refused = f; });
    // The completion has run by the time the call returns, as nothing is pumped in between.
    EXPECT_EQ(refused, NativeDragBulkSendFailure::peerNotCapable);
    // The capability is still missing here, yet the expected answer changes, so the phase is
    // checked before the capability.
    link.dialer->withLock([](PeerSession::Core& core) { core.phase = Phase::pairing; });
    link.dialer->sendNativeDragRepresentation(
        item, 901, 0, digest, {}, [&](std::optional<NativeDragBulkSendFailure> f) { refused = f; });
    EXPECT_EQ(refused, NativeDragBulkSendFailure::noBulkChannel);
    // Puts the phase back so that TearDown closes an ordinary session.
    link.dialer->withLock([](PeerSession::Core& core) { core.phase = Phase::session; });
}

}  // namespace
}  // namespace ferrovel
