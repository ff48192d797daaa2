/*
 * Covers the drive side channel of a session: when a lost channel is dialed again, how messages
 * wait for a handler, and how both ends behave over a real link. The core test calls the loss
 * decision directly with made-up times. The handler tests use a session that is never started, so
 * messages come in by hand. The loopback tests let the dialing Mac open the channel and the other
 * adopt it, and advance virtual time to trigger redials.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelNet/tests/PeerSessionSideChannels.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using sessiontest::SideChannelLink;
using sessiontest::TwoMacHarness;
using Phase = PeerSessionPhase;

const auto origin = platform::NetworkEndpoint::hostPort("127.0.0.1", 7000);

// The number travels as the operation id, so tests can tell messages apart and check their order.
DriveMessage message(uint64_t n) {
    return DriveMessage(DriveCloseResult{DriveOperationID{n}});
}
uint64_t number(const DriveMessage& m) {
    // Throws if the message holds another payload, which fails the test at once.
    return std::get<DriveCloseResult>(m.payload).operationID.rawValue;
}

TEST(PeerSessionDriveCore, LossRedialsFiveTimesWithinTheBudget) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(0);
    auto network =
        platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    // Each call gives a new channel, so replaced and current ones differ by address.
    auto channel = [&] {
        return DriveChannel::make(network->makeConnection(origin, platform::NetworkParameters::tcp(nullptr)),
                                  *queues);
    };
    PeerSessionCore core;
    core.phase = Phase::session;
    core.peerCapabilities = CapabilityFlags::drive;
    uint64_t now = 100 * second;
    std::vector<double> delays;
    for (int i = 0; i < 6; ++i) {
        // The local pointer is a second owner. It keeps the channel alive after the core lets go
        // of it during the decision.
        auto lost = core.drive.channel = channel();
        core.drive.installedNanos = now;
        // One second of life is too short to restore the budget, so the waits double from 0.5 to 8
        // seconds and the sixth loss gets none, recorded as -1.
        now += second;
        auto loss = core.decideDriveChannelLoss(lost.get(), now, origin);
        EXPECT_FALSE(core.drive.channel);
        delays.push_back(loss.redial ? loss.redial->delaySeconds : -1);
        if (loss.redial) {
            EXPECT_TRUE(core.driveRedialStillWanted(loss.redial->generation));
        }
    }
    EXPECT_EQ(delays, (std::vector<double>{0.5, 1, 2, 4, 8, -1}));
    // The sixth loss planned no redial and left the generation at 5. A redial from generation 4 is
    // outdated and must not go ahead.
    EXPECT_EQ(core.drive.redialGeneration, 5u);
    EXPECT_FALSE(core.driveRedialStillWanted(4));

    // A channel that lived 15 s resets the budget.
    auto lived = core.drive.channel = channel();
    core.drive.installedNanos = now;
    // Exactly 15 seconds is long enough. The attempt count falls back from 5, this loss becomes
    // attempt 1 with the shortest wait, and the generation moves to 6.
    auto loss = core.decideDriveChannelLoss(lived.get(), now + 15 * second, origin);
    ASSERT_TRUE(loss.redial);
    EXPECT_EQ(loss.redial->delaySeconds, 0.5);
    EXPECT_EQ(core.drive.redialAttempt, 1);
    // The generation still matches, but a channel is already in place, so the planned redial would
    // only replace a working one.
    core.drive.channel = channel();
    EXPECT_FALSE(core.driveRedialStillWanted(loss.redial->generation));

    // The accepting side and a replaced channel.
    PeerSessionCore accepting = core;
    auto current = accepting.drive.channel = channel();
    // With the budget restored, a missing redial below can come only from the missing endpoint,
    // which marks the accepting side.
    accepting.drive.redialAttempt = 0;
    // The channel that ended is not the one installed, so the loss is stale and must leave the
    // current channel alone.
    EXPECT_TRUE(accepting.decideDriveChannelLoss(lived.get(), now, std::nullopt).stale);
    EXPECT_EQ(accepting.drive.channel, current);
    auto acceptorLoss = accepting.decideDriveChannelLoss(current.get(), now, std::nullopt);
    EXPECT_FALSE(acceptorLoss.stale);
    EXPECT_FALSE(acceptorLoss.redial);

    // A link reset clears the channel and the budget, and moves the generation on so a redial decided
    // on the old link does not go ahead.
    auto reset = core.resetLinkDrive();
    // The old channel is handed back to the caller, while the core no longer refers to it.
    EXPECT_TRUE(reset.channel);
    EXPECT_FALSE(core.drive.channel);
    EXPECT_EQ(core.drive.redialAttempt, 0);
    EXPECT_EQ(core.drive.redialGeneration, 7u);
    // No channel is in the way now, so it is the step from 6 to 7 alone that cancels the earlier
    // redial.
    EXPECT_FALSE(core.driveRedialStillWanted(6));
}

// The handler and its queue, without a network.
struct PeerSessionDriveHandler : ::testing::Test {
    TwoMacHarness harness;
    std::shared_ptr<PeerSession> session = PeerSession::make(
        "machine-b", PeerSession::Origin::outbound(origin), DeviceRole::host, nullptr, harness.a.owner);
};

TEST_F(PeerSessionDriveHandler, QueuedMessagesArriveInOrderAndALateOneByTheNextPass) {
    // No handler is set yet, so these three wait in the queue.
    for (uint64_t n : {1, 2, 3})
        session->handleDriveRecord(message(n));
    std::vector<std::pair<uint64_t, int>> delivered;  // message, delivery depth
    int depth = 0;
    // Installing the handler delivers the waiting messages before the call returns. The depth
    // counter shows whether one delivery starts inside another.
    session->setDriveHandler([&](const std::string& peer, const DriveMessage& m) {
        EXPECT_EQ(peer, "machine-b");
        ++depth;
        delivered.push_back({number(m), depth});
        if (number(m) == 1)
            session->handleDriveRecord(message(4));
        --depth;
    });
    // Message 4 arrives while 1 is being handled and joins the queue behind 2 and 3. Handing it
    // straight on would have put it second, at depth 2.
    EXPECT_EQ(delivered, (std::vector<std::pair<uint64_t, int>>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
    // Nothing waits now: the next message goes straight to the handler.
    session->handleDriveRecord(message(5));
    EXPECT_EQ(delivered.back().first, 5u);
    EXPECT_FALSE(session->installDriveHandler(std::nullopt));
    EXPECT_FALSE(session->takePendingDriveRecords().second);
}

TEST_F(PeerSessionDriveHandler, TheQueueHoldsSixtyFourAndClearingEmptiesIt) {
    // The queue keeps the first 64 and drops the newcomer: 65 is lost and 64 is the last to
    // arrive.
    for (uint64_t n = 1; n <= 65; ++n)
        session->handleDriveRecord(message(n));
    std::vector<uint64_t> delivered;
    auto record = [&](const std::string&, const DriveMessage& m) { delivered.push_back(number(m)); };
    session->setDriveHandler(record);
    ASSERT_EQ(delivered.size(), 64u);
    EXPECT_EQ(delivered.back(), 64u);

    delivered.clear();
    // Taking the handler away makes 70 and 71 wait again.
    session->setDriveHandler(std::nullopt);
    session->handleDriveRecord(message(70));
    session->handleDriveRecord(message(71));
    // Setting no handler also empties the queue, so just 72, which comes afterwards, is left for
    // the next handler.
    session->setDriveHandler(std::nullopt);
    session->handleDriveRecord(message(72));
    EXPECT_TRUE(delivered.empty());
    session->setDriveHandler(record);
    EXPECT_EQ(delivered, std::vector<uint64_t>{72});
}

// One thread installs handlers while another delivers messages: every message arrives once, in order.
TEST(PeerSessionDriveThreads, InstallingWhileMessagesArriveKeepsOrder) {
    TwoMacHarness harness(true);
    auto session = PeerSession::make("machine-b", PeerSession::Origin::outbound(origin), DeviceRole::host,
                                     nullptr, harness.a.owner);
    // The handler can run on either thread, since both an arriving message and an installation may
    // deliver.
    std::mutex mutex;
    std::vector<uint64_t> delivered;
    auto handler = [&](const std::string&, const DriveMessage& m) {
        std::lock_guard lock(mutex);
        delivered.push_back(number(m));
    };
    constexpr uint64_t count = 2000;
    std::atomic<bool> done{false};
    // Installed before the first arrival: with none yet, a slow start of the loop below would let the
    // arrivals fill the queue of 64 and drop the rest, which is the queue's rule, not a fault here.
    session->setDriveHandler(handler);
    std::thread arrivals([&] {
        // Yielding after every 32 messages, half of what the queue holds, gives the installing
        // thread a chance to empty it.
        for (uint64_t n = 1; n <= count; ++n) {
            session->handleDriveRecord(message(n));
            if (n % 32 == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    // Reinstalling keeps the queue; the queue never fills while a handler is being installed.
    while (!done)
        session->setDriveHandler(handler);
    arrivals.join();
    // Once the arrivals have ended, one more installation delivers whatever was still waiting.
    session->setDriveHandler(handler);
    std::lock_guard lock(mutex);
    ASSERT_LE(delivered.size(), count);
    // Sorted order with no equal neighbours means that nothing came twice or out of turn, and the
    // final check shows that the last message got through.
    EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
    EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
    EXPECT_EQ(delivered.back(), count);
}

// Over real TLS on loopback, queues pumped by the test in virtual time.
struct PeerSessionDriveLoopback : ::testing::Test {
    platform::LogCapture log;
    TwoMacHarness harness;
    SideChannelLink link;

    // A failed assertion here skips the test body, so the tests can use both ends of the link
    // without checking them again.
    void SetUp() override {
        link = sessiontest::establishLink(harness, CapabilityFlags::drive | CapabilityFlags::bulk);
        ASSERT_TRUE(link.dialer && link.inbound);
        sessiontest::freezeTicks(link);
    }
    // Runs after a failed set-up too, so channels opened up to then are still closed.
    void TearDown() override { sessiontest::closeSideChannels(harness); }
    // The drive channels each Mac's manager heard come up and go.
    std::vector<std::string> readyA() { return harness.a.owner->driveChannelsReady(); }
    std::vector<std::string> readyB() { return harness.b.owner->driveChannelsReady(); }
    std::vector<std::string> lostA() { return harness.a.owner->driveChannelsLost(); }
    std::vector<std::string> lostB() { return harness.b.owner->driveChannelsLost(); }
};

TEST_F(PeerSessionDriveLoopback, DialedAndAdoptedChannelsCarryMessagesBothWays) {
    // The accepting side does not dial, even when the capability is there. Otherwise both ends
    // could open a channel for the same link.
    link.inbound->dialDriveIfCapable(CapabilityFlags::drive);
    EXPECT_FALSE(link.inbound->hasDriveChannel());
    link.dialer->dialDriveIfCapable(CapabilityFlags::drive);
    // The dialer installs its channel during the call, before any pumping; B gets its own once the
    // connection has been accepted.
    ASSERT_TRUE(link.dialer->hasDriveChannel());
    EXPECT_EQ(readyA(), std::vector<std::string>{harness.b.machineID});
    ASSERT_TRUE(harness.pumpUntil([&] { return link.inbound->hasDriveChannel(); }));
    EXPECT_EQ(readyB(), std::vector<std::string>{harness.a.machineID});
    // A live channel stays.
    auto dialed = sessiontest::driveOf(link.dialer);
    // Asking again is harmless while a channel is up: the same one stays in place.
    link.dialer->dialDriveIfCapable(CapabilityFlags::drive);
    EXPECT_EQ(sessiontest::driveOf(link.dialer), dialed);

    std::vector<uint64_t> atB;
    std::vector<uint64_t> atA;
    for (uint64_t n : {1, 2, 3})
        ASSERT_TRUE(link.dialer->sendDriveMessage(message(n)));
    ASSERT_TRUE(harness.pumpUntil([&] {
        // Installed only once the three wait at Mac B.
        if (atB.empty())
            link.inbound->setDriveHandler(
                [&](const std::string&, const DriveMessage& m) { atB.push_back(number(m)); });
        return atB.size() == 3;
    }));
    EXPECT_EQ(atB, (std::vector<uint64_t>{1, 2, 3}));
    link.dialer->setDriveHandler([&](const std::string& peer, const DriveMessage& m) {
        EXPECT_EQ(peer, harness.b.machineID);
        atA.push_back(number(m));
    });
    // The adopted channel sends as well, so one connection serves both directions.
    ASSERT_TRUE(link.inbound->sendDriveMessage(message(9)));
    ASSERT_TRUE(harness.pumpUntil([&] { return atA.size() == 1; }));
    EXPECT_EQ(atA[0], 9u);
}

TEST_F(PeerSessionDriveLoopback, LossesRedialFiveTimesAndTheAcceptorOnlyReports) {
    link.dialer->dialDriveIfCapable(CapabilityFlags::drive);
    ASSERT_TRUE(harness.pumpUntil([&] { return link.inbound->hasDriveChannel(); }));
    const uint64_t delays[] = {500'000'000, 1 * second, 2 * second, 4 * second, 8 * second};
    // Starts at 1 for the channel dialed above.
    size_t adopted = 1;
    for (uint64_t delay : delays) {
        SCOPED_TRACE(delay);
        sessiontest::driveOf(link.dialer)->cancel();
        ASSERT_TRUE(harness.pumpUntil([&] { return !link.dialer->hasDriveChannel(); }));
        // Stopping one nanosecond short and then adding it shows that the redial comes at the full
        // delay and not earlier.
        harness.manual->advance(delay - 1);
        EXPECT_FALSE(link.dialer->hasDriveChannel());
        harness.manual->advance(1);
        ASSERT_TRUE(link.dialer->hasDriveChannel());
        ++adopted;
        // Waits until B has adopted the new channel, so that the next cancel does not cut it off
        // before B has counted it.
        ASSERT_TRUE(harness.pumpUntil([&] { return readyB().size() == adopted; }));
    }
    // Five losses so far, and six channels: the first dial plus five redials.
    EXPECT_EQ(lostA().size(), 5u);
    EXPECT_EQ(readyA().size(), 6u);
    sessiontest::driveOf(link.dialer)->cancel();
    ASSERT_TRUE(harness.pumpUntil(
        [&] { return !link.dialer->hasDriveChannel() && !link.inbound->hasDriveChannel(); }));
    // Far longer than the longest wait of 8 seconds, so a redial still pending would have shown
    // itself.
    harness.manual->advance(60 * second);
    EXPECT_FALSE(link.dialer->hasDriveChannel());
    EXPECT_FALSE(link.dialer->sendDriveMessage(message(1)));
    EXPECT_EQ(lostA().size(), 6u);
    auto a = TwoMacHarness::snapshot(link.dialer);
    // The sixth loss plans nothing, so generation and attempt both stay at 5.
    EXPECT_EQ(a.drive.redialGeneration, 5u);
    EXPECT_EQ(a.drive.redialAttempt, 5);
    EXPECT_TRUE(log.contains("drive channel lost — not re-dialing"));

    // Mac B reported each loss of its adopted channel and never dialed.
    EXPECT_GE(lostB().size(), 1u);
    EXPECT_EQ(readyB().size(), 6u);
    // The accepting side never decides on a redial, so its generation has not moved.
    EXPECT_EQ(TwoMacHarness::snapshot(link.inbound).drive.redialGeneration, 0u);
    EXPECT_FALSE(link.inbound->hasDriveChannel());
}

TEST_F(PeerSessionDriveLoopback, AReplacedChannelsEndOnlyLogsAndTheLoginWindowKeyClosesTheChannel) {
    link.dialer->dialDriveIfCapable(CapabilityFlags::drive);
    auto first = sessiontest::driveOf(link.dialer);
    // Dialing the channel directly skips the test for a live one and so replaces it. The endpoint
    // exists because this side dialed the control connection.
    link.dialer->dialDriveChannel(*link.dialer->controlDialEndpoint());
    EXPECT_EQ(readyA().size(), 2u);
    ASSERT_TRUE(
        harness.pumpUntil([&] { return log.contains("stale drive onClosed ignored (channel replaced)"); }));
    EXPECT_TRUE(link.dialer->hasDriveChannel());
    EXPECT_NE(sessiontest::driveOf(link.dialer), first);
    // The end of a replaced channel is not reported as a loss, as the manager would otherwise take
    // the working one for gone.
    EXPECT_EQ(lostA().size(), 0u);

    link.dialer->withLock([](PeerSession::Core& core) { core.peerKeyRole = PeerKeyRole::loginWindow; });
    // Acts on the role set just before, so the two steps must keep this order. The channel is gone
    // when the call returns, and this time the owner does hear of a loss.
    link.dialer->dropSideChannelsForLoginWindowKey();
    EXPECT_FALSE(link.dialer->hasDriveChannel());
    EXPECT_EQ(lostA().size(), 1u);
    EXPECT_TRUE(log.contains("drive channel lost — isolating from session"));
}

}  // namespace
}  // namespace ferrovel
