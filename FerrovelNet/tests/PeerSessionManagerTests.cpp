// The session manager's registry, construction and callbacks, with real sessions that are registered
// but never dialled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Session/AdvertisedCapabilities.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Network/Network.h"
#include "testsupport/FakeNetwork.h"
#include "testsupport/PinnedTls.h"

namespace ferrovel {
namespace {

using managertest::makeManager;

std::shared_ptr<PeerSession> outbound(const std::shared_ptr<PeerSessionManager>& manager,
                                      const std::string& peer) {
    return PeerSession::make(
        peer, PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", 9)),
        DeviceRole::host, nullptr, manager);
}

std::shared_ptr<PeerSession> adopted(const std::shared_ptr<PeerSessionManager>& manager,
                                     const std::string& peer) {
    return PeerSession::makeInboundSession(peer, TLSFingerprint{Bytes(32, 0x22)}, manager);
}

void registerUnderLock(const std::shared_ptr<PeerSessionManager>& manager, const std::string& key,
                       const std::shared_ptr<PeerSession>& session) {
    std::lock_guard lifeCycle(manager->lifeCycleLock());
    manager->registerSession(key, session);
}

PeerSessionPhase phaseOf(const std::shared_ptr<PeerSession>& session) {
    return session->withLock([](PeerSession::Core& core) { return core.phase; });
}

class PeerSessionManagerRegistry : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<testsupport::FakeNetwork> network = std::make_shared<testsupport::FakeNetwork>();
    std::shared_ptr<PeerSessionManager> manager = makeManager("machine-a", queues, network);

    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }
};

TEST_F(PeerSessionManagerRegistry, LateCallbacksReachALiveSessionWhileTheConfigurationKeepsItsCopy) {
    PointerAcceleration::Curve early;
    early.sensitivity = 2.5;
    manager->callbacks().readPointerCurve.set([early] { return early; });
    auto session = adopted(manager, "machine-b");
    PointerAcceleration::Curve late;
    late.sensitivity = 7.0;
    manager->callbacks().readPointerCurve.set([late] { return late; });
    ASSERT_TRUE(session->cfg().pointerCurve);
    EXPECT_EQ(session->cfg().pointerCurve().sensitivity, 2.5);
    EXPECT_EQ(manager->sessionConfig().pointerCurve().sensitivity, 7.0);

    std::vector<std::pair<std::string, PeerStatus>> statuses;
    manager->callbacks().onStatusChange.set(
        [&](const std::string& peer, PeerStatus status) { statuses.emplace_back(peer, status); });
    registerUnderLock(manager, "machine-b", session);
    EXPECT_EQ(statuses,
              (std::vector<std::pair<std::string, PeerStatus>>{{"machine-b", PeerStatus::discovered}}));

    // Set after the session was made and registered: the session's own retirement reaches them.
    std::vector<std::string> retired, cleared;
    manager->callbacks().onPeerSessionRetired.set([&](const std::string& key) { retired.push_back(key); });
    manager->callbacks().onPeerStatusCleared.set([&](const std::string& key) { cleared.push_back(key); });
    session->retireFromManager();
    queues->runUntilIdle();
    EXPECT_EQ(retired, std::vector<std::string>{"machine-b"});
    EXPECT_EQ(cleared, std::vector<std::string>{"machine-b"});
    EXPECT_EQ(manager->session("machine-b"), nullptr);
    EXPECT_FALSE(manager->isRegistered(*session, "machine-b"));
}

TEST_F(PeerSessionManagerRegistry, MotionTelemetryPrefersTheConnectedSessionInAControlRelationship) {
    EXPECT_EQ(manager->motionTelemetry(), MotionTelemetrySnapshot::idle);
    auto quiet = adopted(manager, "machine-b");
    auto driven = adopted(manager, "machine-c");
    registerUnderLock(manager, "machine-b", quiet);
    registerUnderLock(manager, "machine-c", driven);
    for (auto& session : {quiet, driven})
        session->withLock([](PeerSession::Core& core) { core.phase = PeerSessionPhase::idle; });
    EXPECT_EQ(manager->motionTelemetry(), MotionTelemetrySnapshot::idle) << "none connected";

    quiet->withLock([](PeerSession::Core& core) { core.phase = PeerSessionPhase::session; });
    driven->withLock([](PeerSession::Core& core) {
        core.phase = PeerSessionPhase::session;
        core.motionUdpReady = true;
        core.controlledBy = "machine-c";
    });
    auto snapshot = manager->motionTelemetry();
    EXPECT_TRUE(snapshot.connected);
    EXPECT_EQ(snapshot.pathState, MotionTelemetrySnapshot::PathState::primaryOnly);
    EXPECT_EQ(manager->motionTelemetry("machine-b").pathState,
              MotionTelemetrySnapshot::PathState::tcpFallback);

    driven->withLock([](PeerSession::Core& core) { core.controlledBy.reset(); });
    EXPECT_TRUE(manager->motionTelemetry().connected) << "a connected one without control still counts";
}

TEST_F(PeerSessionManagerRegistry, UnknownPeersAreInertAndACancelWithoutBulkChannelOnlyMarks) {
    EXPECT_EQ(manager->motionTelemetry("nobody"), MotionTelemetrySnapshot::idle);
    manager->edge("nobody", ControlInput::edgeExit());
    manager->cancelNativeDragRepresentation(77, "nobody");
    EXPECT_TRUE(manager->registeredSessions().empty());

    auto session = adopted(manager, "machine-b");
    registerUnderLock(manager, "machine-b", session);
    manager->cancelNativeDragRepresentation(77, "machine-b");
    EXPECT_TRUE(
        session->withLock([](PeerSession::Core& core) { return core.canceledBulkIDs.count(77) == 1; }));
}

TEST_F(PeerSessionManagerRegistry, TheStatusCallbackRunsAfterTheLockAndASessionItReplacesIsStopped) {
    auto first = outbound(manager, "machine-b");
    auto second = adopted(manager, "machine-b");
    bool replaced = false;
    bool lockFreeInCallback = false;
    manager->callbacks().onStatusChange.set([&](const std::string& key, PeerStatus) {
        if (replaced)
            return;
        replaced = true;
        std::thread probe([&] {
            lockFreeInCallback = manager->lifeCycleLock().try_lock();
            if (lockFreeInCallback)
                manager->lifeCycleLock().unlock();
        });
        probe.join();
        manager->removeSession(key)->stop(false, false);
        registerUnderLock(manager, key, second);
    });
    registerUnderLock(manager, "machine-b", first);
    queues->runUntilIdle();
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(lockFreeInCallback) << "the status callback ran under the life-cycle lock";
    EXPECT_EQ(manager->session("machine-b"), second);
    EXPECT_EQ(phaseOf(first), PeerSessionPhase::idle) << "the replaced session kept running";
    EXPECT_TRUE(manager->isSuperseded(*first, "machine-b"));
    for (auto& connection : network->connections)
        EXPECT_GT(connection->cancelCount, 0) << "the replaced session's dial was left open";

    // The same registration without a replacement starts its session and keeps it.
    manager->callbacks().onStatusChange.set(nullptr);
    auto third = outbound(manager, "machine-c");
    size_t before = network->connections.size();
    registerUnderLock(manager, "machine-c", third);
    queues->runUntilIdle();
    EXPECT_NE(phaseOf(third), PeerSessionPhase::idle);
    EXPECT_EQ(network->connections.size(), before + 1);
}

TEST_F(PeerSessionManagerRegistry, EffectiveStatusLowersOnlyEstablishedStatusesOfAPeerNotReady) {
    const PeerStatus all[] = {PeerStatus::discovered, PeerStatus::pairing,    PeerStatus::paired,
                              PeerStatus::connected,  PeerStatus::inputReady, PeerStatus::remote};
    const std::optional<LinkReadiness> readinesses[] = {std::nullopt, LinkReadiness::unknown,
                                                        LinkReadiness::notReady, LinkReadiness::ready};
    int n = 0;
    for (auto status : all)
        for (auto readiness : readinesses) {
            std::string peer = "peer-" + std::to_string(n++);
            manager->applyStatus(status, peer);
            if (readiness)
                manager->setPeerReadiness(*readiness, peer);
            bool lowered = isEstablished(status) && readiness == LinkReadiness::notReady;
            EXPECT_EQ(manager->status(peer), lowered ? PeerStatus::connected : status)
                << peerStatusName(status) << " with readiness " << (readiness ? int(*readiness) : -1);
            EXPECT_EQ(manager->localStatus(peer), status);
        }
    EXPECT_EQ(manager->status("never-seen"), std::nullopt);
    EXPECT_EQ(manager->displayState("never-seen"), PeerDisplayState::unknown);
}

TEST_F(PeerSessionManagerRegistry, ReportsPublishOnceAndTheHeartbeatReadinessMovesTheLinkInterval) {
    auto session = adopted(manager, "machine-b");
    registerUnderLock(manager, "machine-b", session);
    std::vector<PeerStatus> published;
    manager->callbacks().onStatusChange.set(
        [&](const std::string&, PeerStatus status) { published.push_back(status); });
    manager->noteDialStarted("machine-b");
    EXPECT_EQ(manager->linkHealthSnapshot()["machine-b"].redials, 1u);

    manager->sessionDidChangeStatus(PeerStatus::inputReady, "machine-b", session);
    queues->advance(2'000'000'000);
    manager->sessionDidChangeStatus(PeerStatus::inputReady, "machine-b", session);
    EXPECT_EQ(published, std::vector<PeerStatus>{PeerStatus::inputReady});

    manager->setPeerReadiness(LinkReadiness::notReady, "machine-b");
    manager->setPeerReadiness(LinkReadiness::notReady, "machine-b");
    auto health = manager->linkHealthSnapshot()["machine-b"];
    EXPECT_EQ(health.drops, 1u);
    EXPECT_EQ(health.lastDropReason, "peerReadiness=notReady");
    EXPECT_EQ(health.establishedNanos, 2'000'000'000u);
    EXPECT_EQ(manager->status("machine-b"), PeerStatus::connected);
    EXPECT_EQ(manager->localStatus("machine-b"), PeerStatus::inputReady);
    manager->setPeerReadiness(LinkReadiness::ready, "machine-b");
    EXPECT_TRUE(manager->linkHealthSnapshot()["machine-b"].isEstablished());
    EXPECT_EQ(published, (std::vector<PeerStatus>{PeerStatus::inputReady, PeerStatus::connected,
                                                  PeerStatus::inputReady}));

    // During a control hold only remote passes.
    session->withLock(
        [&](PeerSession::Core& core) { core.controlHoldDeadlineNanos = queues->clock()->uptimeNanos(); });
    manager->sessionDidChangeStatus(PeerStatus::discovered, "machine-b", session);
    EXPECT_EQ(manager->localStatus("machine-b"), PeerStatus::inputReady);
    manager->sessionDidChangeStatus(PeerStatus::remote, "machine-b", session);
    EXPECT_EQ(manager->localStatus("machine-b"), PeerStatus::remote);
    session->withLock([](PeerSession::Core& core) { core.controlHoldDeadlineNanos.reset(); });

    // A session replaced under its ID cannot overwrite its successor's status.
    auto successor = adopted(manager, "machine-b");
    {
        std::lock_guard lifeCycle(manager->lifeCycleLock());
        manager->removeSession("machine-b");
        manager->registerSession("machine-b", successor);
    }
    ASSERT_EQ(manager->localStatus("machine-b"), PeerStatus::discovered);
    manager->sessionDidChangeStatus(PeerStatus::inputReady, "machine-b", session);
    EXPECT_EQ(manager->localStatus("machine-b"), PeerStatus::discovered);
    session->stop(false, false);
}

TEST_F(PeerSessionManagerRegistry, LinkHealthConsumersHearEachDialEstablishmentAndDropOnce) {
    auto session = adopted(manager, "machine-b");
    registerUnderLock(manager, "machine-b", session);
    std::vector<LinkHealth> heard;
    manager->callbacks().onLinkHealthChange.set([&](const std::string& peer, const LinkHealth& health) {
        EXPECT_EQ(peer, "machine-b");
        heard.push_back(health);
    });
    manager->noteDialStarted("machine-b");
    manager->sessionDidChangeStatus(PeerStatus::inputReady, "machine-b", session);
    queues->advance(3'000'000'000);
    manager->sessionDidChangeStatus(PeerStatus::discovered, "machine-b", session);
    manager->noteDialStarted("machine-b");
    manager->sessionDidChangeStatus(PeerStatus::remote, "machine-b", session);
    manager->sessionDidChangeStatus(PeerStatus::remote, "machine-b", session);
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_EQ(heard[0].redials, 1u);
    EXPECT_TRUE(heard[1].isEstablished());
    EXPECT_EQ(heard[2].drops, 1u);
    EXPECT_EQ(heard[2].lastDropReason, "status\u2192discovered");
    EXPECT_EQ(heard[3].redials, 2u);
    EXPECT_TRUE(heard[4].isEstablished());

    queues->advance(1'000'000'000);
    auto summaries = manager->peerLinkSummaries();
    ASSERT_EQ(summaries.peers.size(), 1u);
    const auto& summary = summaries.peers[0];
    EXPECT_EQ(summary.linkHealth, manager->linkHealthSnapshot()["machine-b"]);
    EXPECT_EQ(summary.linkHealth.totalEstablishedNanos(summaries.clockNanos), 4'000'000'000u);
    EXPECT_EQ(summary.status, PeerStatus::remote);
    EXPECT_EQ(summary.displayState, PeerDisplayState::unknown);
}

TEST(PeerSessionManagerConstruction, WithheldCapabilitiesStayWithTheirManagerAndReceivedFilesLandPrivately) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    auto agent = makeManager("machine-a", queues);
    auto app = makeManager("machine-a", queues);
    agent->setWithheldCapabilities(CapabilityFlags::drive | CapabilityFlags::bulk);
    EXPECT_EQ(agent->advertisedCapabilities() & CapabilityFlags::drive, 0u);
    EXPECT_EQ(app->advertisedCapabilities(), AdvertisedCapabilities::served);
    EXPECT_NE(app->advertisedCapabilities() & CapabilityFlags::pairingRefusalReason, 0u);

    auto root = platform::PrivateFolder::temporaryRoot();
    auto received = app->bulkReceiveRoot();
    EXPECT_EQ(received, BulkReceiver::temporaryFallbackRoot());
    EXPECT_EQ(received.parent_path(), root.path());
    app->callbacks().receiveBulkRoot.set([] { return std::filesystem::path("/elsewhere"); });
    EXPECT_EQ(app->bulkReceiveRoot(), std::filesystem::path("/elsewhere"));
    EXPECT_EQ(app->layoutMemoryQueue()->label(), "app.ferrovel.mesh.layout-memory");
    EXPECT_EQ(app->unpinnedPairings()->maxConcurrentInbound(), 4);
    EXPECT_EQ(app->unpinnedPairings()->lifetimeNanos(), 180'000'000'000ull);
}

// Live queues: callbacks replaced while sessions report through the manager on other threads, and
// registrations racing lookups.
TEST(PeerSessionManagerThreads, CallbacksReplacedWhileSessionsReportAndRegistrationRacesLookups) {
    auto live = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    {
        auto manager = makeManager("machine-a", live);
        std::vector<std::shared_ptr<PeerSession>> sessions;
        for (int i = 0; i < 4; ++i) {
            sessions.push_back(adopted(manager, "peer-" + std::to_string(i)));
            registerUnderLock(manager, "peer-" + std::to_string(i), sessions.back());
        }
        std::atomic<int> heard{0};
        std::atomic<bool> done{false};
        manager->callbacks().onPeerChannelReset.set([&](const std::string&) { ++heard; });
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 400; ++round) {
                    auto& session = sessions[(round + t) % sessions.size()];
                    manager->sessionDidChangeStatus(
                        round % 2 ? PeerStatus::connected : PeerStatus::discovered, session->peerMachineID(),
                        session);
                    manager->peerChannelReset(session->peerMachineID());
                }
            });
        threads.emplace_back([&] {
            while (!done.load()) {
                // The receiver calls back into the manager on the reporting thread.
                manager->callbacks().onStatusChange.set([&](const std::string& peer, PeerStatus) {
                    manager->status(peer);
                    manager->peerLinkSummaries();
                    ++heard;
                });
                manager->callbacks().onPeerChannelReset.set([&](const std::string&) { ++heard; });
                manager->callbacks().onStatusChange.set(nullptr);
            }
        });
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                auto fresh = adopted(manager, "peer-racing");
                {
                    std::lock_guard lifeCycle(manager->lifeCycleLock());
                    if (auto old = manager->removeSession("peer-racing"))
                        old->stop(false, false);
                    manager->registerSession("peer-racing", fresh);
                }
            }
        });
        threads.emplace_back([&] {
            while (!done.load()) {
                if (auto found = manager->session("peer-racing")) {
                    EXPECT_EQ(found->peerMachineID(), "peer-racing");
                }
                manager->motionTelemetry();
            }
        });
        threads[0].join();
        threads[1].join();
        threads[3].join();
        done = true;
        threads[2].join();
        threads[4].join();
        EXPECT_GT(heard.load(), 0);
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
    }
    live->shutDown();
}

}  // namespace
}  // namespace ferrovel
