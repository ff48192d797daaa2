/*
 * Exercises how a peer session loses, redials and uses its bulk channel, at two levels. The first
 * tests call decision methods on a bare PeerSessionCore and pass the clock reading in themselves,
 * so no time has to elapse. The later ones link two sessions over loopback, dial from link.dialer,
 * wait until both ends are up, then stream records or cancel the channel and check what the
 * session, its receiver and the log show. In the loopback fixture a delayed redial happens when
 * the test advances the manual clock, and work between the two ends proceeds while the harness is
 * pumped; one test uses real threads instead.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "FerrovelNet/tests/PeerSessionSideChannels.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using sessiontest::SideChannelLink;
using sessiontest::TwoMacHarness;
using Phase = PeerSessionPhase;

const auto origin = platform::NetworkEndpoint::hostPort("127.0.0.1", 7000);

// The baseline from which a lost channel may be redialed: in session, with a peer that has the
// bulk capability. Tests start here and change one condition at a time, so a refused redial can be
// put down to that one change.
PeerSessionCore linkedCore() {
    PeerSessionCore core;
    core.phase = Phase::session;
    core.peerID = "machine-b";
    core.peerCapabilities = CapabilityFlags::bulk;
    return core;
}

// A stand-in channel object: the decisions compare channels by identity only.
std::shared_ptr<BulkChannel> fakeChannel(platform::Network& network, platform::DispatchQueueFactory& queues) {
    // Each call makes a distinct object, which is what lets a test hold a current channel and a
    // replaced one side by side.
    return BulkChannel::make(network.makeConnection(origin, platform::NetworkParameters::tcp(nullptr)),
                             queues);
}

struct PeerSessionBulkCore : ::testing::Test {
    // The tests on this fixture never advance this clock; they hand their own nanosecond values to
    // the decision methods.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(0);
    std::shared_ptr<platform::LiveNetwork> network =
        platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
};

TEST_F(PeerSessionBulkCore, PeerCancelsRecordOnlyThisMacsIDs) {
    // machine-a < machine-b: on Mac A the side bit is 0, on Mac B it is 2^63.
    const uint64_t top = PeerSessionCore::sideBitValue;
    // A transferID of 0 means the cancel names the whole batch. The expected set is the complete
    // content of canceledBulkIDs afterwards, so an ID recorded in addition fails the row too.
    struct Row {
        const char* what;
        std::string self;
        std::string peer;
        uint64_t transferID;
        uint64_t batchID;
        std::set<uint64_t> expected;
    };
    // With the counter at 3, batch 2 and transfer 3 were handed out by this Mac and are recorded,
    // while 4 and 9 were not and leave the set empty. A bad transfer ID does not fall back to its
    // batch: transfer 9 in batch 2 records nothing, although 2 alone would be valid.
    const Row rows[] = {
        {"whole batch of this Mac", "machine-a", "machine-b", 0, 2, {2}},
        {"one transfer of this Mac: only the transfer", "machine-a", "machine-b", 3, 2, {3}},
        {"the peer's side bit", "machine-a", "machine-b", 0, top | 2, {}},
        {"above the counter", "machine-a", "machine-b", 0, 4, {}},
        {"transfer above the counter", "machine-a", "machine-b", 9, 2, {}},
        {"side bit set on Mac B", "machine-b", "machine-a", 0, top | 1, {top | 1}},
        {"no side bit on Mac B", "machine-b", "machine-a", 0, 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerSessionCore core = linkedCore();
        core.peerID = row.peer;
        core.bulkIDCounter = 3;
        // The batch in flight has to carry the side bit of the Mac under test, so the two Mac B
        // rows use 2^63 + 1 where the others use 1.
        core.inFlightBulkBatchIDs = {row.self == "machine-b" ? top | 1 : 1};
        core.notePeerCancel(row.transferID, row.batchID, row.self, 5);
        EXPECT_EQ(core.canceledBulkIDs, row.expected);
    }
}

TEST_F(PeerSessionBulkCore, LossRedialsWithinTheBudget) {
    // Installs a new channel and also returns it. The caller must keep the returned pointer,
    // because the loss decision clears core.bulk.channel while the test still passes the raw
    // address for comparison.
    auto channelFor = [&](PeerSessionCore& core) {
        core.bulk.channel = fakeChannel(*network, *queues);
        return core.bulk.channel;
    };
    // Six short-lived losses without pull work: 0.5, 1, 2, 4, 8 s, then nothing.
    PeerSessionCore core = linkedCore();
    uint64_t now = 100 * second;
    std::vector<double> delays;
    for (int i = 0; i < 6; ++i) {
        auto channel = channelFor(core);
        // Each channel lives 2 s, too short to earn a fresh redial count; the 12 s case further
        // down shows a lifetime that does.
        core.bulk.installedNanos = now;
        now += 2 * second;
        auto loss = core.decideBulkChannelLoss(channel.get(), now, origin, false);
        EXPECT_FALSE(loss.stale);
        EXPECT_FALSE(core.bulk.channel);
        // A loss without a redial is written down as -1, so the whole schedule can be compared as
        // one list.
        delays.push_back(loss.redial ? loss.redial->delaySeconds : -1);
        if (loss.redial) {
            // The decision carries the generation that is current after the loss. A redial
            // compares it later to find out whether it has been overtaken.
            EXPECT_EQ(loss.redial->generation, core.bulk.redialGeneration);
            EXPECT_EQ(loss.redial->endpoint, origin);
        }
    }
    // The delay doubles from 0.5 s with each attempt: attempts 0 to 4 give 0.5, 1, 2, 4 and 8 s,
    // and the sixth loss finds the five attempts used up.
    EXPECT_EQ(delays, (std::vector<double>{0.5, 1, 2, 4, 8, -1}));
    // Six losses but generation 5: a loss that schedules no redial leaves the generation alone.
    EXPECT_EQ(core.bulk.redialGeneration, 5u);

    // With pull work every loss resets the count and redials after 0.5 s.
    for (bool retained : {true, false}) {
        // Pull work comes in two forms, tested one at a time: the retained argument with no
        // pending pull, then a pending pull with retained false. Either one is enough.
        PeerSessionCore pulling = linkedCore();
        if (!retained)
            pulling.pendingClipboardPulls.push_back({7, 0});
        // Eight rounds go past the budget of five, so a loss that was still being counted would
        // show up as a longer delay or a missing redial.
        for (int i = 0; i < 8; ++i) {
            auto channel = channelFor(pulling);
            auto loss = pulling.decideBulkChannelLoss(channel.get(), now, origin, retained);
            ASSERT_TRUE(loss.redial);
            EXPECT_EQ(loss.redial->delaySeconds, 0.5);
            // A redial made for pull work is not counted, so the attempt number stays 0 instead of
            // going to 1.
            EXPECT_EQ(pulling.bulk.redialAttempt, 0);
        }
    }

    // Above the budget nothing, pull work or not; a channel that lived 12 s starts afresh.
    PeerSessionCore spent = linkedCore();
    // Five is the spent value from the schedule above. Both forms of pull work are then present
    // and still bring no redial, so the reset for pull work applies only while the budget has
    // something left.
    spent.bulk.redialAttempt = 5;
    spent.pendingClipboardPulls.push_back({7, 0});
    auto channel = channelFor(spent);
    EXPECT_FALSE(spent.decideBulkChannelLoss(channel.get(), now, origin, true).redial);
    // The pull is removed so that the channel's lifetime is the one thing left that can explain
    // the redial below.
    spent.pendingClipboardPulls.clear();
    spent.bulk.redialAttempt = 5;
    channel = channelFor(spent);
    spent.bulk.installedNanos = now;
    auto loss = spent.decideBulkChannelLoss(channel.get(), now + 12 * second, origin, false);
    ASSERT_TRUE(loss.redial);
    EXPECT_EQ(loss.redial->delaySeconds, 0.5);
    // The long life sets the count back from 5 to 0, and this ordinary redial then counts as the
    // first attempt. With pull work the count would have stayed at 0.
    EXPECT_EQ(spent.bulk.redialAttempt, 1);

    // The direct endpoint once it was tried.
    PeerSessionCore direct = linkedCore();
    // The loss is still reported with origin as its endpoint, so getting this address back proves
    // that the tried direct endpoint takes precedence over the argument.
    direct.directEndpoint = platform::NetworkEndpoint::hostPort("10.0.0.9", 7001);
    direct.triedDirectEndpoint = true;
    channel = channelFor(direct);
    EXPECT_EQ(direct.decideBulkChannelLoss(channel.get(), now, origin, false).redial->endpoint,
              *direct.directEndpoint);
}

TEST_F(PeerSessionBulkCore, LossWithoutRedialAndStaleLosses) {
    // Each row breaks one condition for a redial. When outbound is false, no endpoint is passed to
    // the decision, which is how it learns that this side accepted the channel and has nowhere to
    // dial.
    struct Row {
        const char* what;
        std::function<void(PeerSessionCore&)> setUp;
        bool outbound;
    };
    const Row rows[] = {
        {"accepting side", [](PeerSessionCore&) {}, false},
        {"not in session", [](PeerSessionCore& c) { c.phase = Phase::pairing; }, true},
        {"peer lacks bulk", [](PeerSessionCore& c) { c.peerCapabilities = CapabilityFlags::drive; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerSessionCore core = linkedCore();
        row.setUp(core);
        auto channel = core.bulk.channel = fakeChannel(*network, *queues);
        auto loss = core.decideBulkChannelLoss(channel.get(), second,
                                               row.outbound ? std::optional(origin) : std::nullopt, false);
        // These losses are genuine, not stale: the channel is removed from the core as usual, and
        // merely no redial follows, which the unchanged generation confirms.
        EXPECT_FALSE(loss.stale);
        EXPECT_FALSE(loss.redial);
        EXPECT_EQ(core.bulk.redialGeneration, 0u);
        EXPECT_FALSE(core.bulk.channel);
    }
    PeerSessionCore core = linkedCore();
    auto current = core.bulk.channel = fakeChannel(*network, *queues);
    // The loss is reported for a channel that is not the installed one. It must be judged stale
    // and must not disturb the current channel or the batch entry that points at it, or a late
    // report would break a working replacement.
    auto replaced = fakeChannel(*network, *queues);
    core.outboundBulkChannelsByBatchID[1] = current;
    auto loss = core.decideBulkChannelLoss(replaced.get(), second, origin, false);
    EXPECT_TRUE(loss.stale);
    EXPECT_EQ(core.bulk.channel, current);
    EXPECT_EQ(core.outboundBulkChannelsByBatchID.size(), 1u);
    // A null channel is stale as well, even though a current channel is installed at this point.
    EXPECT_TRUE(core.decideBulkChannelLoss(nullptr, second, origin, false).stale);
}

TEST_F(PeerSessionBulkCore, RedialStillWantedOnlyForTheLatestGeneration) {
    // The setUp step plays the part of whatever happened between scheduling the redial and its
    // timer firing; wanted is the answer expected at that moment.
    struct Row {
        const char* what;
        std::function<void(PeerSessionCore&)> setUp;
        bool wanted;
    };
    const Row rows[] = {
        {"latest generation", [](PeerSessionCore&) {}, true},
        {"a newer loss", [](PeerSessionCore& c) { ++c.bulk.redialGeneration; }, false},
        {"a channel installed meanwhile",
         [&](PeerSessionCore& c) { c.bulk.channel = fakeChannel(*network, *queues); }, false},
        {"timer stopped", [](PeerSessionCore& c) { c.timerStopped = true; }, false},
        {"left the session", [](PeerSessionCore& c) { c.phase = Phase::idle; }, false},
        {"peer lost bulk", [](PeerSessionCore& c) { c.peerCapabilities = 0; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerSessionCore core = linkedCore();
        // Set before setUp runs, so that the newer-loss row moves the core to generation 8 while
        // the question below is still asked for 7.
        core.bulk.redialGeneration = 7;
        row.setUp(core);
        EXPECT_EQ(core.bulkRedialStillWanted(7), row.wanted);
    }
}

// Over real TLS on loopback, queues pumped by the test in virtual time.
struct PeerSessionBulkLoopback : ::testing::Test {
    // Members are destroyed in reverse order, so the link and the harness go before the folder and
    // the log capture that they may still be using. Keep this order when adding members.
    platform::LogCapture log;
    std::unique_ptr<platform::testing::TemporaryFolder> folder = bulktest::makeFastTemporaryFolder();
    TwoMacHarness harness;
    SideChannelLink link;

    void SetUp() override {
        sessiontest::giveBulkRoots(harness, folder->path());
        link = sessiontest::establishLink(harness, CapabilityFlags::bulk | CapabilityFlags::lazyFileTransfer);
        // A fatal failure here makes GoogleTest skip the test body, so the tests may use both ends
        // of the link without checking them again. TearDown still runs.
        ASSERT_TRUE(link.dialer && link.inbound);
        sessiontest::freezeTicks(link);
    }
    void TearDown() override { sessiontest::closeSideChannels(harness); }

    // Waits for a channel at both ends and for bulk activity noted by the dialer. That timestamp
    // stays nonzero once it is set, so after a redial this cannot tell new activity from old; the
    // back-off test compares it with installedNanos instead.
    bool bothBulkChannelsUp() {
        return harness.pumpUntil([&] {
            auto a = sessiontest::bulkOf(link.dialer);
            auto b = sessiontest::bulkOf(link.inbound);
            return a && b && TwoMacHarness::snapshot(link.dialer).lastBulkActivityNanos != 0;
        });
    }
    // A file of the given bytes streamed by Mac B to Mac A on B's bulk channel.
    void streamFromB(const std::filesystem::path& file, uint64_t transferID, uint64_t batchID,
                     BulkOrigin kind, std::optional<BulkPull> pull = std::nullopt, uint64_t offset = 0) {
        auto channel = sessiontest::bulkOf(link.inbound);
        // A fatal assertion in a helper returns from the helper alone, so the caller carries on
        // and fails at its own wait.
        ASSERT_TRUE(channel);
        BulkSendItem item{file, file.filename().string(), "public.data", std::filesystem::file_size(file)};
        // One item is sent, so an ID source that returns the same transferID on each call is
        // enough. The channel receives the sender's completion callback directly, and the
        // predicate near the end stays false so that the file runs to its end.
        BulkSender{}.run(
            {item}, kind, batchID, pull, offset, [transferID] { return transferID; }, std::nullopt,
            [] { return int64_t{8}; },
            [channel](BulkRecord record, std::function<void()> done) {
                channel->send(record, std::move(done));
            },
            {}, [](uint64_t, uint64_t) { return false; }, [] {});
    }
};

TEST_F(PeerSessionBulkLoopback, DialerDialsAfterCapabilitiesAndTheAcceptorSendsTheResumeSignal) {
    // A repeated capabilities message leaves the live channel alone; the acceptor never dials.
    link.inbound->dialBulkIfCapable(CapabilityFlags::bulk);
    EXPECT_FALSE(sessiontest::bulkOf(link.inbound));
    // A peer that announces drive but not bulk gets no bulk channel.
    link.dialer->dialBulkIfCapable(CapabilityFlags::drive);
    EXPECT_FALSE(sessiontest::bulkOf(link.dialer));

    // Starts from a nonzero count so that the 0 expected below shows a reset by the dial and not
    // merely the initial value.
    link.dialer->withLock([](PeerSession::Core& core) { core.bulk.redialAttempt = 3; });
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    auto dialed = sessiontest::bulkOf(link.dialer);
    ASSERT_TRUE(dialed);
    ASSERT_TRUE(bothBulkChannelsUp());
    auto a = TwoMacHarness::snapshot(link.dialer);
    EXPECT_EQ(a.bulk.redialAttempt, 0);
    EXPECT_NE(a.bulk.installedNanos, 0u);
    // The install time is kept on the side that dialed; the acceptor's stays 0 although its
    // channel is up.
    EXPECT_EQ(TwoMacHarness::snapshot(link.inbound).bulk.installedNanos, 0u);
    // The resume signal goes to neither the registry nor a receiver.
    EXPECT_FALSE(link.dialer->bulkReceiver());

    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    // Compared by identity: a second dial that replaced the channel would give a different object
    // here.
    EXPECT_EQ(sessiontest::bulkOf(link.dialer), dialed);
    EXPECT_FALSE(log.contains("refusing stale connection"));

    // Any other cancel is recorded only when it names this Mac's IDs, and goes on to the receiver.
    const uint64_t top = PeerSessionCore::sideBitValue;
    // The ID has the side bit set, so it is one of Mac B's own and not one of Mac A's. The
    // receiver, absent until now, appears because the cancel is passed on to it, while
    // canceledBulkIDs stays empty.
    sessiontest::bulkOf(link.inbound)->send(BulkRecord(BulkCancel{0, top | 5}));
    ASSERT_TRUE(harness.pumpUntil([&] { return link.dialer->bulkReceiver() != nullptr; }));
    EXPECT_TRUE(TwoMacHarness::snapshot(link.dialer).canceledBulkIDs.empty());
}

// The same link with every queue on its own thread, for the ThreadSanitizer build: a batch each way.
TEST(PeerSessionBulkLive, BatchesStreamBothWaysWithEveryQueueOnItsOwnThread) {
    platform::LogCapture log;
    auto folder = bulktest::makeFastTemporaryFolder();
    // The argument selects the threaded mode. Results arrive on other threads here, so each
    // outcome is awaited through pumpUntil before it is checked.
    TwoMacHarness harness(true);
    sessiontest::giveBulkRoots(harness, folder->path());
    auto link = sessiontest::establishLink(harness, CapabilityFlags::bulk);
    ASSERT_TRUE(link.dialer && link.inbound);
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(harness.pumpUntil([&] {
        return sessiontest::bulkOf(link.inbound) &&
               TwoMacHarness::snapshot(link.dialer).lastBulkActivityNanos != 0;
    }));
    auto path = folder->path() / "out" / "file.bin";
    bulktest::writeFile(path, bulktest::patternBytes(1'500'000, 11));
    auto items = BulkSender::enumerate({path});
    // Motion flows on Mac B's side: its batch yields, one record at a time.
    link.inbound->withLock(
        [&](PeerSession::Core& core) { core.lastMotionSendNanos = link.inbound->cfg().now(); });
    // sendFileBatch returns a variant; holding a BulkSendHandle means that the batch was accepted.
    // Completion is reported separately, through the owner's sendTerminals.
    ASSERT_TRUE(std::holds_alternative<BulkSendHandle>(
        link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0)));
    ASSERT_TRUE(std::holds_alternative<BulkSendHandle>(
        link.inbound->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0)));
    // All four conditions are needed: a sender's terminal on one Mac does not by itself show that
    // the other Mac has delivered the file to its owner.
    ASSERT_TRUE(harness.pumpUntil([&] {
        return harness.a.owner->sendTerminals().size() == 1 && harness.b.owner->sendTerminals().size() == 1 &&
               harness.a.owner->receivedFiles().size() == 1 && harness.b.owner->receivedFiles().size() == 1;
    }));
    EXPECT_EQ(harness.a.owner->sendTerminals()[0].second, BulkSendTerminal::sent());
    EXPECT_EQ(harness.b.owner->sendTerminals()[0].second, BulkSendTerminal::sent());
    for (auto* mac : {&harness.a, &harness.b})
        EXPECT_EQ(bulktest::readFile(mac->owner->receivedFiles()[0].url), bulktest::readFile(path));
    // This test has no fixture, so it closes the side channels itself, as TearDown does for the
    // loopback tests.
    sessiontest::closeSideChannels(harness);
}

TEST_F(PeerSessionBulkLoopback, InboundRecordsReachTheReceiverAndDragTransfersTheRegistry) {
    // Collects the drag bytes in order of arrival, so that comparing them with the source also
    // checks the order of the chunks.
    struct Sink : DragBulkSink {
        std::vector<uint8_t> bytes;
        bool finished = false;
        void begin(uint64_t, uint64_t) override {}
        void receive(const Bytes& b) override { bytes.insert(bytes.end(), b.begin(), b.end()); }
        void finish(const Bytes&) override { finished = true; }
        void fail(const DragBulkReceiveFailure&) override {}
    };
    // The registry gets the session's own clock and the harness's queues, so it runs in the same
    // virtual time as the link.
    auto registry =
        DragBulkReceiveRegistry::make(4, 30 * second, std::nullopt, link.dialer->cfg().now, *harness.queues);
    harness.a.owner->setDragBulkRegistry(registry);
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(bothBulkChannelsUp());

    auto dragBytes = bulktest::patternBytes(100'000, 3);
    bulktest::writeFile(folder->path() / "out" / "drag.bin", dragBytes);
    auto sink = std::make_shared<Sink>();
    auto digest = platform::SHA256::hash(dragBytes);
    // The transfer has to be registered before it is streamed. The sending machine, the transfer
    // ID 77, the size and the digest given here all match the stream that follows.
    ASSERT_TRUE(registry->registerTransfer(MachineID(harness.b.machineID), 77, dragBytes.size(),
                                           Bytes(digest.begin(), digest.end()), sink,
                                           DragBulkTransferClass::boundedValue));
    streamFromB(folder->path() / "out" / "drag.bin", 77, 77, BulkOrigin::nativeDragRepresentation);
    ASSERT_TRUE(harness.pumpUntil([&] { return sink->finished; }));
    EXPECT_EQ(sink->bytes, dragBytes);
    // Still no receiver: the drag records went to the registry alone. The file sent next has
    // another origin and unregistered IDs, and it ends up with the owner as a received file.
    EXPECT_FALSE(link.dialer->bulkReceiver());

    auto fileBytes = bulktest::patternBytes(700'000, 4);
    bulktest::writeFile(folder->path() / "out" / "file.bin", fileBytes);
    uint64_t top = PeerSessionCore::sideBitValue;
    // Mac B is the sender, so both IDs carry the side bit, as IDs made by Mac B do.
    streamFromB(folder->path() / "out" / "file.bin", top | 2, top | 1, BulkOrigin::drag);
    ASSERT_TRUE(harness.pumpUntil([&] { return !harness.a.owner->receivedFiles().empty(); }));
    auto received = harness.a.owner->receivedFiles().front();
    EXPECT_EQ(received.peerID, harness.b.machineID);
    EXPECT_EQ(received.batchID, top | 1);
    EXPECT_EQ(bulktest::readFile(received.url), fileBytes);
    EXPECT_TRUE(received.url.string().starts_with((folder->path() / "a-received").string()));
    auto a = TwoMacHarness::snapshot(link.dialer);
    // Bulk records also count as inbound traffic for the session as a whole, so both timestamps
    // come from the same record.
    EXPECT_EQ(a.lastInboundNanos, a.lastBulkActivityNanos);
}

TEST_F(PeerSessionBulkLoopback, ShortLivedLossesRedialWithBackOffThenStop) {
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(bothBulkChannelsUp());
    // The same schedule as in the core test, in nanoseconds. Any earlier redial, or one missing
    // step, fails at the matching round.
    const uint64_t delays[] = {500'000'000, 1 * second, 2 * second, 4 * second, 8 * second};
    for (uint64_t delay : delays) {
        SCOPED_TRACE(delay);
        auto lost = sessiontest::bulkOf(link.dialer);
        lost->cancel();
        ASSERT_TRUE(harness.pumpUntil([&] { return !sessiontest::bulkOf(link.dialer); }));
        // Stops one nanosecond short of the delay and then takes the last step. In the second
        // round that is 999,999,999 ns with no channel, then 1 ns more and the channel is there,
        // which pins the delay exactly.
        harness.manual->advance(delay - 1);
        EXPECT_FALSE(sessiontest::bulkOf(link.dialer));
        harness.manual->advance(1);
        auto redialed = sessiontest::bulkOf(link.dialer);
        ASSERT_TRUE(redialed);
        // The test still holds the lost channel, so its address cannot be reused and the
        // inequality really means a new object.
        EXPECT_NE(redialed, lost);
        // The next loss must hit a channel that is fully up. Equality is allowed because in
        // virtual time the first activity may fall in the same instant as the install.
        ASSERT_TRUE(harness.pumpUntil([&] {
            return sessiontest::bulkOf(link.inbound) &&
                   sessiontest::bulkOf(link.inbound)->connection() != nullptr &&
                   TwoMacHarness::snapshot(link.dialer).lastBulkActivityNanos >=
                       TwoMacHarness::snapshot(link.dialer).bulk.installedNanos;
        }));
    }
    EXPECT_TRUE(log.contains("bulk channel lost — isolating from session, cleaning up in-flight transfers"));
    // Activity on the redialed channels did not reset the count; each lived too briefly. This
    // leaves the budget spent for the sixth loss below.
    EXPECT_EQ(TwoMacHarness::snapshot(link.dialer).bulk.redialAttempt, 5);
    sessiontest::bulkOf(link.dialer)->cancel();
    ASSERT_TRUE(harness.pumpUntil([&] { return !sessiontest::bulkOf(link.dialer); }));
    // Far beyond the longest delay of 8 s, so a redial that was still scheduled would have
    // happened by now.
    harness.manual->advance(60 * second);
    EXPECT_FALSE(sessiontest::bulkOf(link.dialer));
    EXPECT_EQ(TwoMacHarness::snapshot(link.dialer).bulk.redialGeneration, 5u);
    EXPECT_TRUE(log.contains("bulk channel lost — not re-dialing"));
}

TEST_F(PeerSessionBulkLoopback, WithAPendingPullEveryLossRedialsAfterHalfASecond) {
    link.dialer->withLock([](PeerSession::Core& core) {
        core.pendingClipboardPulls.push_back({41, 0});
        // One short of the budget. Without the pull, the second loss would already be the last to
        // redial; with it, the first loss takes the count from 4 to 0.
        core.bulk.redialAttempt = 4;
    });
    // Dials directly because dialBulkIfCapable would set the count back to 0 and hide the reset
    // this test is about.
    link.dialer->dialBulkChannel(*link.dialer->controlDialEndpoint());
    ASSERT_TRUE(bothBulkChannelsUp());
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        auto lost = sessiontest::bulkOf(link.dialer);
        lost->cancel();
        ASSERT_TRUE(harness.pumpUntil([&] { return !sessiontest::bulkOf(link.dialer); }));
        EXPECT_EQ(TwoMacHarness::snapshot(link.dialer).bulk.redialAttempt, 0);
        harness.manual->advance(500'000'000);
        ASSERT_TRUE(sessiontest::bulkOf(link.dialer));
        ASSERT_TRUE(harness.pumpUntil([&] { return sessiontest::bulkOf(link.inbound) != nullptr; }));
    }
    // Seven losses, seven scheduled redials: more than the five an idle channel would get.
    EXPECT_EQ(TwoMacHarness::snapshot(link.dialer).bulk.redialGeneration, 7u);
}

TEST_F(PeerSessionBulkLoopback, TheAcceptorsLossIsNotRedialedAndAStaleLossOnlyLogs) {
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(bothBulkChannelsUp());
    // A replaced channel's loss report changes nothing.
    auto first = sessiontest::bulkOf(link.dialer);
    // This call dials even though a channel is live and puts the new one in its place, whereas
    // dialBulkIfCapable would have kept the first.
    link.dialer->dialBulkChannel(*link.dialer->controlDialEndpoint());
    // Inside this test the name hides the nanosecond constant of the same name.
    auto second = sessiontest::bulkOf(link.dialer);
    ASSERT_NE(first, second);
    ASSERT_TRUE(
        harness.pumpUntil([&] { return log.contains("stale bulk onClosed ignored (channel replaced)"); }));
    EXPECT_EQ(sessiontest::bulkOf(link.dialer), second);
    EXPECT_EQ(TwoMacHarness::snapshot(link.dialer).bulk.redialGeneration, 0u);

    auto accepted = sessiontest::bulkOf(link.inbound);
    // The acceptor may still hold the first channel at this point, so the variable is read again
    // on each pass until it matches the connection in the acceptor's core. Reporting the older
    // channel would be ignored as stale and test nothing.
    ASSERT_TRUE(harness.pumpUntil([&] {
        accepted = sessiontest::bulkOf(link.inbound);
        return accepted && accepted->connection() == TwoMacHarness::snapshot(link.inbound).bulk.connection &&
               TwoMacHarness::snapshot(link.dialer).lastBulkActivityNanos != 0;
    }));
    // Reported by hand instead of by closing the connection, so that the acceptor's handling is
    // seen without a loss on the dialer's side first.
    link.inbound->onBulkChannelLost(accepted, "bulk channel lost");
    EXPECT_TRUE(log.contains("bulk channel lost — not re-dialing"));
    EXPECT_FALSE(sessiontest::bulkOf(link.inbound));
    EXPECT_EQ(TwoMacHarness::snapshot(link.inbound).bulk.redialGeneration, 0u);
}

// Mac A pulls a clipboard file from Mac B. A's control channel is swapped for one whose far end the
// test reads, so the test answers each clipboardRequest as Mac B's clipboard would: with a bulk
// stream of the file from the requested offset.
TEST_F(PeerSessionBulkLoopback, AKilledChannelDuringAPullReRequestsFromThePartial) {
    nettest::PinnedLoopback controlPeer(1);
    std::mutex mutex;
    std::vector<control::ClipboardRequest> requests;
    std::vector<std::shared_ptr<ControlChannel>> farEnds;
    uint16_t port =
        controlPeer.listen([&](const SessionPurposeHeader&, std::shared_ptr<platform::Connection> c,
                               std::shared_ptr<platform::DispatchQueue> queue) {
            auto channel = ControlChannel::make(std::move(c), std::move(queue));
            // This handler runs on the loopback's queue while the test thread waits, so the shared
            // lists are guarded by the mutex.
            channel->startAdopted([&](const ControlMessage& message) {
                if (const auto* request = std::get_if<control::ClipboardRequest>(&message.payload)) {
                    std::lock_guard lock(mutex);
                    requests.push_back(*request);
                }
            });
            std::lock_guard lock(mutex);
            farEnds.push_back(channel);
        });
    auto fakeControl = ControlChannel::make(controlPeer.dial(port), controlPeer.queues());
    fakeControl->start([](const ControlMessage&) {});
    fakeControl->sendPurpose(SessionPurpose::control, 1);
    // The swap is made under the session's lock and before any pull is asked, so each request goes
    // to the fake. The real channel is kept to be put back at the end.
    auto realControl = link.dialer->withLock(
        [&](PeerSession::Core& core) { return std::exchange(core.control, fakeControl); });
    auto requestCount = [&] {
        std::lock_guard lock(mutex);
        return requests.size();
    };

    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(bothBulkChannelsUp());
    const auto file = folder->path() / "out" / "clip.bin";
    bulktest::writeLargeFile(file, 3'000'000, 5);
    const uint64_t top = PeerSessionCore::sideBitValue;

    link.dialer->requestClipboardPull(41, 0, 0);
    ASSERT_TRUE(harness.pumpUntil([&] { return requestCount() == 1; }));
    EXPECT_EQ(requests[0].offset, 0u);
    // Mac B streams the first four chunks; then the channel dies.
    {
        auto channel = sessiontest::bulkOf(link.inbound);
        // Shared by the two callbacks below, which are separate closures: one counts the records,
        // the other uses the count to end the run.
        auto records = std::make_shared<int>(0);
        BulkSendItem item{file, "clip.bin", "public.data", std::filesystem::file_size(file)};
        BulkSender{}.run(
            {item}, BulkOrigin::clipboard, top | 1, BulkPull{41, 0}, 0, [] { return top | 2; }, std::nullopt,
            [] { return int64_t{1}; },
            [channel, records](BulkRecord record, std::function<void()> done) {
                // Five records are the start record and four chunks. Later ones are dropped, but
                // done is still called so that the sender does not wait for a completion that
                // would never come.
                if (++*records <= 5)
                    channel->send(record, std::move(done));
                else
                    done();
            },
            {}, [records](uint64_t, uint64_t) { return *records > 5; }, [] {});
    }
    // Waiting for exactly this size makes sure that all four chunks have reached the receiver
    // before the channel is cut; an earlier cut would make the resume offset unpredictable.
    const uint64_t kept = 4 * TransferSequencer::chunkSize;
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto receiver = link.dialer->bulkReceiver();
        return receiver && receiver->partialByteCount(41, 0) == kept;
    }));
    sessiontest::bulkOf(link.dialer)->cancel();
    ASSERT_TRUE(harness.pumpUntil([&] { return !sessiontest::bulkOf(link.dialer); }));
    // The loss of the channel leaves the partial file in place, which is what makes a resume from
    // an offset possible.
    EXPECT_EQ(link.dialer->bulkReceiver()->partialByteCount(41, 0), kept);
    // The pull keeps the redial going at once; the acceptor's resume signal re-requests it.
    harness.manual->advance(500'000'000);
    ASSERT_TRUE(harness.pumpUntil([&] { return requestCount() >= 2 && sessiontest::bulkOf(link.inbound); }));
    control::ClipboardRequest again;
    {
        std::lock_guard lock(mutex);
        again = requests[1];
    }
    EXPECT_EQ(again.offerID, 41u);
    // The second request starts where the partial ends, at four chunks, and not at 0.
    EXPECT_EQ(again.offset, kept);

    // Has to be fetched again, since the channel used for the first part is gone.
    auto channel = sessiontest::bulkOf(link.inbound);
    BulkSendItem item{file, "clip.bin", "public.data", std::filesystem::file_size(file)};
    // The resumed stream uses new batch and transfer IDs; the pull, offer 41 and file 0, is what
    // ties it to the kept partial. It starts at the offset that was asked for, not at one the test
    // assumes.
    BulkSender{}.run(
        {item}, BulkOrigin::clipboard, top | 3, BulkPull{41, 0}, again.offset, [] { return top | 4; },
        std::nullopt, [] { return int64_t{8}; },
        [channel](BulkRecord record, std::function<void()> done) { channel->send(record, std::move(done)); },
        {}, [](uint64_t, uint64_t) { return false; }, [] {});
    ASSERT_TRUE(harness.pumpUntil([&] { return !harness.a.owner->receivedFiles().empty(); }));
    auto received = harness.a.owner->receivedFiles().front();
    EXPECT_EQ(received.pullOfferID, 41u);
    EXPECT_TRUE(received.url.string().starts_with((folder->path() / "a-pulls").string()));
    // The digest covers the whole file, so a gap or a repeated chunk at the point where the two
    // streams join would show.
    EXPECT_EQ(bulktest::sha256sum(received.url), bulktest::sha256sum(file));
    EXPECT_TRUE(TwoMacHarness::snapshot(link.dialer).pendingClipboardPulls.empty());

    // The real control channel goes back before the fake is cancelled, so the session never holds
    // a closed fake and the teardown finds its own channel.
    link.dialer->withLock([&](PeerSession::Core& core) { core.control = realControl; });
    fakeControl->cancel();
    std::lock_guard lock(mutex);
    for (auto& far : farEnds)
        far->cancel();
}

// The offer IDs of the clipboard requests Mac A sends, read at the far end of a control channel swapped
// in for A's own; requests arrive in the order they were sent.
struct BulkPullRequestTap {
    nettest::PinnedLoopback peer{1};
    std::mutex mutex;
    std::vector<uint64_t> offerIDs;
    std::vector<std::shared_ptr<ControlChannel>> farEnds;
    std::shared_ptr<ControlChannel> fake;
    std::shared_ptr<ControlChannel> real;
    std::shared_ptr<PeerSession> session;

    // The handlers capture this, so the tap has to stay at one address for as long as its channels
    // are open. The swap comes last, once the fake is started and has announced its purpose.
    explicit BulkPullRequestTap(std::shared_ptr<PeerSession> tapped) : session(std::move(tapped)) {
        uint16_t port =
            peer.listen([this](const SessionPurposeHeader&, std::shared_ptr<platform::Connection> c,
                               std::shared_ptr<platform::DispatchQueue> queue) {
                auto channel = ControlChannel::make(std::move(c), std::move(queue));
                channel->startAdopted([this](const ControlMessage& message) {
                    if (const auto* request = std::get_if<control::ClipboardRequest>(&message.payload)) {
                        std::lock_guard lock(mutex);
                        offerIDs.push_back(request->offerID);
                    }
                });
                std::lock_guard lock(mutex);
                farEnds.push_back(channel);
            });
        fake = ControlChannel::make(peer.dial(port), peer.queues());
        fake->start([](const ControlMessage&) {});
        fake->sendPurpose(SessionPurpose::control, 1);
        real = session->withLock([&](PeerSession::Core& core) { return std::exchange(core.control, fake); });
    }
    // Restores first and cancels afterwards. A tap declared in a test body is destroyed before the
    // fixture's TearDown, which therefore works on the real control channel.
    ~BulkPullRequestTap() {
        session->withLock([&](PeerSession::Core& core) { core.control = real; });
        fake->cancel();
        std::lock_guard lock(mutex);
        for (auto& far : farEnds)
            far->cancel();
    }
    // Returns a copy taken under the lock, so a test can look at it while further requests arrive.
    std::vector<uint64_t> asked() {
        std::lock_guard lock(mutex);
        return offerIDs;
    }
};

// A pull asked for while Mac A's freshly dialed bulk channel waits for the peer's resume signal goes
// out once, with that resume; one asked once the peer took the channel goes out at once. The dial's
// resume timer asks neither again. A last pull marks the end: requests arrive in order, so any
// repeat would come before it.
TEST_F(PeerSessionBulkLoopback, APullAskedOnAFreshChannelIsAskedOnceByTheRequestOrItsResume) {
    BulkPullRequestTap tap(link.dialer);
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(sessiontest::bulkOf(link.dialer));
    // Nothing has been pumped since the dial, so the peer cannot have answered yet. The pull is
    // accepted but has to wait for the resume.
    EXPECT_TRUE(link.dialer->requestClipboardPull(41, 0, 0));
    ASSERT_TRUE(bothBulkChannelsUp());
    ASSERT_TRUE(harness.pumpUntil([&] { return !tap.asked().empty(); }));
    EXPECT_TRUE(link.dialer->requestClipboardPull(43, 0, 0));
    ASSERT_TRUE(harness.pumpUntil([&] { return tap.asked().size() >= 2; }));
    // Lets the dial's resume timer run out before the marker pull 42 is asked; a repeat of 41 or
    // 43 caused by it would stand in front of 42 in the list.
    harness.manual->advance(PeerSession::pullResumeDelayNanos);
    EXPECT_TRUE(link.dialer->requestClipboardPull(42, 0, 0));
    ASSERT_TRUE(harness.pumpUntil([&] { return !tap.asked().empty() && tap.asked().back() == 42; }));
    EXPECT_EQ(tap.asked(), (std::vector<uint64_t>{41, 43, 42}));

    // The channel lost and dialed again: every pull still pending is asked once more, on the new one.
    sessiontest::bulkOf(link.dialer)->cancel();
    ASSERT_TRUE(harness.pumpUntil([&] { return !sessiontest::bulkOf(link.dialer); }));
    harness.manual->advance(500'000'000);
    ASSERT_TRUE(sessiontest::bulkOf(link.dialer));
    // Three requests from before and one for each of the three pending pulls make six.
    ASSERT_TRUE(harness.pumpUntil([&] { return tap.asked().size() >= 6; }));
    harness.manual->advance(PeerSession::pullResumeDelayNanos);
    // Pull 42 is still pending, so it is cancelled before being asked anew. Its second request
    // serves as the end marker again, and the seventh entry shows that the second timer added
    // nothing in front of it.
    link.dialer->cancelClipboardPull(42, 0);
    EXPECT_TRUE(link.dialer->requestClipboardPull(42, 0, 0));
    ASSERT_TRUE(harness.pumpUntil([&] { return tap.asked().size() >= 7; }));
    EXPECT_EQ(tap.asked(), (std::vector<uint64_t>{41, 43, 42, 41, 43, 42, 42}));
}

// The pulls still asked of the peer end with the link: one whose bulk channel was lost first (its
// partial kept for a resume on the redialled channel) and one the peer never began are reported
// failed, as a pull cut in flight is, and nothing is left pending for the next link to ask again.
TEST_F(PeerSessionBulkLoopback, TheLinksEndFailsThePullsStillAskedOfThePeer) {
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(bothBulkChannelsUp());
    const auto file = folder->path() / "out" / "clip.bin";
    bulktest::writeLargeFile(file, 3'000'000, 5);
    const uint64_t top = PeerSessionCore::sideBitValue;
    link.dialer->requestClipboardPull(41, 0, 0);
    // Differs from the first pull in offer and in file index, so the pairs checked at the end show
    // that both values are reported correctly.
    link.dialer->requestClipboardPull(42, 1, 0);
    {
        // Mac B streams the start and the first chunk of pull 41, then nothing more.
        auto channel = sessiontest::bulkOf(link.inbound);
        auto records = std::make_shared<int>(0);
        BulkSendItem item{file, "clip.bin", "public.data", std::filesystem::file_size(file)};
        BulkSender{}.run(
            {item}, BulkOrigin::clipboard, top | 1, BulkPull{41, 0}, 0, [] { return top | 2; }, std::nullopt,
            [] { return int64_t{1}; },
            [channel, records](BulkRecord record, std::function<void()> done) {
                // Lets through the start record and one chunk, then completes the rest without
                // sending, so pull 41 is left with a partial and 42 with nothing.
                if (++*records <= 2)
                    channel->send(record, std::move(done));
                else
                    done();
            },
            {}, [records](uint64_t, uint64_t) { return *records > 2; }, [] {});
    }
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto receiver = link.dialer->bulkReceiver();
        return receiver && receiver->partialByteCount(41, 0) == TransferSequencer::chunkSize;
    }));
    sessiontest::bulkOf(link.dialer)->cancel();
    ASSERT_TRUE(harness.pumpUntil([&] { return !sessiontest::bulkOf(link.dialer); }));
    // Checked before the teardown so that the failures below can be put down to the end of the
    // link. The clock is not advanced, so the scheduled redial does not happen in between.
    ASSERT_EQ(TwoMacHarness::snapshot(link.dialer).pendingClipboardPulls.size(), 2u)
        << "a lost bulk channel alone ends no pull";
    EXPECT_TRUE(harness.a.owner->failedTransfers().empty());

    link.dialer->tearDownChannels();
    // Collected without pumping, because the teardown has reported the failures by the time it
    // returns. The pairs are compared in order, 41 before 42.
    std::vector<std::pair<uint64_t, uint32_t>> ended;
    for (const auto& failed : harness.a.owner->failedTransfers()) {
        EXPECT_EQ(failed.reason, "channel torn down");
        EXPECT_EQ(failed.origin, BulkOrigin::clipboard);
        ended.emplace_back(failed.pullOfferID, failed.pullFileIndex);
    }
    EXPECT_EQ(ended, (std::vector<std::pair<uint64_t, uint32_t>>{{41, 0}, {42, 1}}));
    EXPECT_TRUE(TwoMacHarness::snapshot(link.dialer).pendingClipboardPulls.empty());
}

TEST_F(PeerSessionBulkLoopback, LoginWindowKeyClosesTheBulkChannel) {
    link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
    ASSERT_TRUE(bothBulkChannelsUp());
    // With the peer's key role not yet loginWindow this call must do nothing; the same call after
    // the role is set closes the channel at once, without pumping.
    link.dialer->dropSideChannelsForLoginWindowKey();
    EXPECT_TRUE(sessiontest::bulkOf(link.dialer));
    link.dialer->withLock([](PeerSession::Core& core) { core.peerKeyRole = PeerKeyRole::loginWindow; });
    link.dialer->dropSideChannelsForLoginWindowKey();
    EXPECT_FALSE(sessiontest::bulkOf(link.dialer));
    EXPECT_TRUE(log.contains("bulk channel lost — isolating from session"));
}

}  // namespace
}  // namespace ferrovel
