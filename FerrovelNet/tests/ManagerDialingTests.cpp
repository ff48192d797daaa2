// The manager's dials and the questions asked before one, on the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using managertest::linesContaining;

class ManagerDialingClock : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<testsupport::FakeNetwork> network = std::make_shared<testsupport::FakeNetwork>();
    std::shared_ptr<PeerSessionManager> manager = managertest::makeManager("machine-a", queues, network);
    const platform::NetworkEndpoint control = platform::NetworkEndpoint::hostPort("127.0.0.1", 4000);
    const platform::NetworkEndpoint direct = platform::NetworkEndpoint::hostPort("10.0.0.2", 4001);

    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }
};

TEST_F(ManagerDialingClock, ConnectReplacesALiveSessionWithNotificationAndEndsTheSleepAnnouncement) {
    auto live = managertest::ChannelSession::make(manager, "machine-b", 0);
    manager->broadcastImpendingSleep();
    EXPECT_TRUE(manager->isLocalSleepAnnounced());
    EXPECT_TRUE(std::holds_alternative<control::PeerWillSleep>(live.takeSent().at(0).payload));
    std::vector<std::string> cleared;
    manager->callbacks().onPeerStatusCleared.set([&](const std::string& peer) { cleared.push_back(peer); });

    manager->connect("machine-b", control, direct);
    queues->runUntilIdle();
    EXPECT_FALSE(manager->isLocalSleepAnnounced());
    EXPECT_TRUE(live.session->withLock([](PeerSession::Core& core) { return core.finalTeardownStarted; }));
    EXPECT_EQ(cleared, std::vector<std::string>{"machine-b"})
        << "the old session was not stopped with notice";
    auto fresh = manager->session("machine-b");
    ASSERT_TRUE(fresh && fresh != live.session);
    EXPECT_EQ(fresh->origin().kind, PeerSession::Origin::Kind::outbound);
    EXPECT_EQ(fresh->pairingRole(), DeviceRole::host);
    EXPECT_EQ(fresh->withLock([](PeerSession::Core& core) { return core.directEndpoint; }), direct);
    EXPECT_FALSE(network->connections.empty()) << "the new session did not dial";
}

TEST_F(ManagerDialingClock, RediscoveryKeepsTheBackoffAndSkipsOnlyTheDirectEndpointAlreadyTried) {
    struct Row {
        const char* name;
        bool known;
        std::optional<platform::NetworkEndpoint> offered;
        int64_t attempt;
        bool triedDirect;
    };
    const auto other = platform::NetworkEndpoint::hostPort("10.0.0.3", 4001);
    const Row rows[] = {
        {"same direct endpoint", true, direct, 5, true},
        {"another direct endpoint", true, other, 5, false},
        {"no direct endpoint", true, std::nullopt, 5, false},
        {"unknown peer", false, direct, 0, false},
    };
    manager->broadcastImpendingSleep();
    for (const auto& row : rows) {
        const std::string peer = std::string("peer-") + row.name;
        if (row.known) {
            manager->connect(peer, control, direct);
            manager->session(peer)->withLock([](PeerSession::Core& core) {
                core.reconnectAttempt = 5;
                core.triedDirectEndpoint = true;
            });
        }
        manager->broadcastImpendingSleep();
        platform::LogCapture log;
        manager->reconnectRediscovered(peer, control, row.offered);
        auto session = manager->session(peer);
        ASSERT_TRUE(session) << row.name;
        auto [attempt, tried, endpoint] = session->withLock([](PeerSession::Core& core) {
            return std::tuple{core.reconnectAttempt, core.triedDirectEndpoint, core.directEndpoint};
        });
        EXPECT_EQ(attempt, row.attempt) << row.name;
        EXPECT_EQ(tried, row.triedDirect) << row.name;
        EXPECT_EQ(endpoint, row.offered) << row.name;
        EXPECT_EQ(linesContaining(log, "peer REDISCOVERED \u2014 redialing (backoff attempt preserved=5)"),
                  row.known ? 1u : 0u)
            << row.name;
        EXPECT_TRUE(manager->isLocalSleepAnnounced()) << "rediscovery ended the announcement: " << row.name;
    }
}

TEST_F(ManagerDialingClock, ADialIsInFlightForLessThanEightSecondsAndASilentSessionIsUnresponsive) {
    auto peer = managertest::ChannelSession::make(manager, "machine-b", 0);
    queues->advance(20 * second);
    const uint64_t now = queues->clock()->uptimeNanos();
    struct Row {
        const char* name;
        std::optional<uint64_t> started;
        bool inFlight;
    };
    const Row rows[] = {
        {"just started", now, true},
        {"7.9 s ago", now - 7'900'000'000ull, true},
        {"exactly 8 s ago", now - 8 * second, false},
        {"in the future", now + 1, false},
        {"no dial", std::nullopt, false},
    };
    for (const auto& row : rows) {
        peer.session->withLock([&](PeerSession::Core& core) { core.controlDialStartedNanos = row.started; });
        EXPECT_EQ(manager->controlDialInFlight("machine-b"), row.inFlight) << row.name;
    }
    EXPECT_FALSE(manager->controlDialInFlight("nobody"));

    EXPECT_FALSE(manager->isSessionUnresponsive("machine-b", 0)) << "never established, yet unresponsive";
    peer.session->withLock([&](PeerSession::Core& core) {
        core.advanceLink(LinkEvent::controlEstablished);
        core.lastInboundNanos = now - 2 * second;
    });
    EXPECT_TRUE(manager->isSessionUnresponsive("machine-b", 0));
    EXPECT_TRUE(manager->isSessionUnresponsive("machine-b", 2 * second));
    EXPECT_FALSE(manager->isSessionUnresponsive("machine-b", 2 * second + 1));
    EXPECT_FALSE(manager->isSessionUnresponsive("nobody", 0));
    EXPECT_TRUE(manager->reestablish("machine-b"));
    EXPECT_FALSE(manager->reestablish("nobody"));
}

TEST_F(ManagerDialingClock, TheSleepAnnouncementExpiresAtThreeHundredSecondsWithOneLine) {
    EXPECT_FALSE(manager->localSleepAnnouncementAgeSeconds());
    EXPECT_TRUE(PeerSessionManager::sleepAnnouncementStillInForce(299'999'999'999ull));
    EXPECT_FALSE(PeerSessionManager::sleepAnnouncementStillInForce(300 * second));

    manager->broadcastImpendingQuit();
    queues->advance(299'900'000'000ull);
    auto age = manager->localSleepAnnouncementAgeSeconds();
    ASSERT_TRUE(age);
    EXPECT_NEAR(*age, 299.9, 1e-6);

    platform::LogCapture log;
    queues->advance(100'000'000ull);
    EXPECT_FALSE(manager->localSleepAnnouncementAgeSeconds());
    EXPECT_FALSE(manager->isLocalSleepAnnounced());
    EXPECT_EQ(linesContaining(log, "sleep announcement expired after 300s"), 1u);

    manager->broadcastImpendingSleep();
    EXPECT_TRUE(manager->isLocalSleepAnnounced());
    manager->noteSystemResumed();
    EXPECT_FALSE(manager->isLocalSleepAnnounced());
    EXPECT_EQ(linesContaining(log, "sleep announcement expired"), 1u) << "an expiry was logged twice";
}

TEST_F(ManagerDialingClock, APeerThatDialedUsIsRecentForTenSecondsOnTheUptimeClock) {
    EXPECT_FALSE(manager->peerHasRecentlyDialedUs("machine-b"));
    manager->noteInboundDial("machine-b");
    queues->advance(9'900'000'000ull);
    EXPECT_TRUE(manager->peerHasRecentlyDialedUs("machine-b"));
    EXPECT_FALSE(manager->peerHasRecentlyDialedUs("machine-c"));
    queues->advance(100'000'000ull);
    EXPECT_FALSE(manager->peerHasRecentlyDialedUs("machine-b"));

    manager->noteInboundDial("machine-b");
    manager->disconnect("machine-b");
    EXPECT_FALSE(manager->peerHasRecentlyDialedUs("machine-b")) << "disconnect kept the inbound stamp";
}

TEST_F(ManagerDialingClock, ThreeSilentReadyCyclesMarkAOneWayPinUntilAFrameArrives) {
    platform::LogCapture log;
    auto cycle = [&](bool ready, bool frame) {
        manager->noteDialStarted("machine-b");
        if (ready)
            manager->noteControlReady("machine-b");
        if (frame)
            manager->noteControlFrameReceived("machine-b");
        return manager->foldDialAnswer("machine-b");
    };
    const std::string errorLine = "one-way pin suspected for machine-b";
    EXPECT_FALSE(cycle(true, false));
    EXPECT_FALSE(cycle(false, false)) << "a failed dial counted";
    EXPECT_FALSE(cycle(true, false));
    EXPECT_FALSE(manager->peerIsNotAnsweringOurDials("machine-b"));
    EXPECT_TRUE(cycle(true, false));
    EXPECT_TRUE(manager->peerIsNotAnsweringOurDials("machine-b"));
    EXPECT_EQ(manager->troubleOutcome("machine-b"), OneWayPinDetector::Outcome::peerDoesNotHaveUsPaired);
    EXPECT_EQ(linesContaining(log, errorLine), 1u);
    EXPECT_TRUE(cycle(true, false));
    EXPECT_TRUE(cycle(false, false)) << "a failed dial changed the verdict";
    EXPECT_EQ(linesContaining(log, errorLine), 1u) << "the error line was repeated";

    // Suppressed for 120 s after the last dial start.
    EXPECT_TRUE(manager->autoDialSuppressedByOneWayPin("machine-b"));
    queues->advance(119'900'000'000ull);
    EXPECT_TRUE(manager->autoDialSuppressedByOneWayPin("machine-b"));
    queues->advance(100'000'000ull);
    EXPECT_FALSE(manager->autoDialSuppressedByOneWayPin("machine-b"));

    manager->noteControlFrameReceived("machine-b");
    EXPECT_FALSE(manager->peerIsNotAnsweringOurDials("machine-b"));
    EXPECT_EQ(manager->troubleOutcome("machine-b"), OneWayPinDetector::Outcome::healthy);
    EXPECT_FALSE(manager->autoDialSuppressedByOneWayPin("nobody"));
    EXPECT_EQ(manager->linkHealthSnapshot()["machine-b"].redials, 6u);
}

// Live queues and a real network: dials to a port nobody listens on fail and report loss while other
// threads connect, disconnect and push the session through its loss handling.
TEST(ManagerDialingThreads, ConnectAndDisconnectOfOnePeerRaceItsLossReports) {
    auto live = std::make_shared<platform::LiveDispatchQueueFactory>(3);
    {
        testsupport::PinnedTlsPair tls(*live);
        managertest::ManagerStores stores;
        stores.pins->add(PinnedPeer{"machine-b", tls.server.fingerprint, "Mac B"});
        auto manager = managertest::makeManager("machine-a", live, tls.network(), stores, tls.client);
        const auto refused = platform::NetworkEndpoint::hostPort("127.0.0.1", 1);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < 60; ++i)
                manager->connect("machine-b", refused, std::nullopt);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 60; ++i)
                manager->disconnect("machine-b");
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                manager->reestablish("machine-b");
                manager->controlDialInFlight("machine-b");
                manager->localStatus("machine-b");
            }
        });
        for (auto& thread : threads)
            thread.join();
        manager->disconnect("machine-b");
        EXPECT_EQ(manager->session("machine-b"), nullptr);
        EXPECT_TRUE(manager->registeredSessions().empty());
    }
    live->shutDown();
}

}  // namespace
}  // namespace ferrovel
