// How peers leave the manager: disconnect, unpair with its farewell, and the retirement of sessions.
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/TcpRelay.h"

namespace ferrovel {
namespace {

// Layout memory that counts its writes.
class CountingLayoutMemoryStore final : public MeshLayoutMemoryStore {
public:
    explicit CountingLayoutMemoryStore(MeshLayoutMemory initial) : memory(std::move(initial)) {}
    std::optional<MeshLayoutMemory> load() override { return memory; }
    void store(const MeshLayoutMemory& stored) override {
        memory = stored;
        ++writes;
    }
    MeshLayoutMemory memory;
    int writes = 0;
};

MeshLayoutMemory::Entry rememberedLayout(const std::vector<std::string>& machines) {
    MeshLayoutMemory::Entry entry;
    std::vector<ScreenID> screens;
    for (const auto& machine : machines)
        screens.emplace_back(MachineID(machine), "UUID-" + machine, "f");
    entry.screens = MeshScreenSet(screens);
    double x = 0;
    for (const auto& screen : entry.screens.screens()) {
        entry.seats.push_back({screen, x, 0});
        x += 1000;
    }
    return entry;
}

class ManagerRetirementFlow : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<CountingLayoutMemoryStore> layouts =
        std::make_shared<CountingLayoutMemoryStore>(MeshLayoutMemory{
            {rememberedLayout({"machine-a", "machine-b"}), rememberedLayout({"machine-a", "machine-c"})}, 2});
    std::shared_ptr<InMemoryWakeEndpointPersistence> wakePersistence =
        std::make_shared<InMemoryWakeEndpointPersistence>();
    std::shared_ptr<WakeEndpointStore> wakeEndpoints =
        std::make_shared<WakeEndpointStore>(wakePersistence, [] { return ProfileInstant{800'000'000}; });
    std::shared_ptr<PeerSessionManager> manager = managertest::makeManager(
        "machine-a", queues, std::make_shared<testsupport::FakeNetwork>(),
        managertest::ManagerStores{std::make_shared<InMemoryPinStore>(), wakeEndpoints, layouts, nullptr,
                                   nullptr, nullptr});
    std::vector<std::string> cleared, retired;

    void SetUp() override {
        manager->callbacks().onPeerStatusCleared.set(
            [this](const std::string& key) { cleared.push_back(key); });
        manager->callbacks().onPeerSessionRetired.set(
            [this](const std::string& key) { retired.push_back(key); });
    }
    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }
};

TEST_F(ManagerRetirementFlow, DisconnectClearsThePeersStateOnceAndKeepsItsLinkHealth) {
    // Without a session: the disconnect itself clears.
    manager->applyStatus(PeerStatus::inputReady, "machine-b");
    manager->setPeerReadiness(LinkReadiness::ready, "machine-b");
    manager->storePeerDisplayState(PeerDisplayState::asleep, "machine-b");
    manager->storePeerNetworkContext(NetworkLinkContext{NetworkLinkKind::ethernet, std::nullopt},
                                     "machine-b");
    manager->disconnect("machine-b");
    EXPECT_EQ(cleared, std::vector<std::string>{"machine-b"});
    EXPECT_EQ(manager->status("machine-b"), std::nullopt);
    EXPECT_EQ(manager->displayState("machine-b"), PeerDisplayState::unknown);
    EXPECT_EQ(manager->networkContext("machine-b"), std::nullopt);
    EXPECT_EQ(manager->peerLinkSummaries().peers.at(0).readiness, std::nullopt);
    auto health = manager->linkHealthSnapshot();
    ASSERT_EQ(health.count("machine-b"), 1u) << "link health went with the status";
    EXPECT_EQ(health["machine-b"].drops, 1u);

    // With a session: its stop with notification clears, once.
    cleared.clear();
    auto peer = managertest::ChannelSession::make(manager, "machine-c", 0);
    manager->disconnect("machine-c");
    EXPECT_EQ(cleared, std::vector<std::string>{"machine-c"});
    EXPECT_EQ(manager->session("machine-c"), nullptr);
    EXPECT_TRUE(peer.session->withLock([](PeerSession::Core& core) { return core.finalTeardownStarted; }));
    EXPECT_TRUE(retired.empty()) << "a disconnect is not a retirement";

    // A disconnect that finds the session already gone (it retired first) announces nothing again.
    manager->disconnect("machine-c");
    EXPECT_EQ(cleared, std::vector<std::string>{"machine-c"});
}

TEST_F(ManagerRetirementFlow, RetirementTouchesOnlyTheSessionStillRegisteredAndClearsAProvisionalKey) {
    auto replaced = managertest::ChannelSession::make(manager, "machine-b", 0);
    auto successor = managertest::ChannelSession::make(manager, "machine-b", 0);
    manager->applyStatus(PeerStatus::inputReady, "machine-b");
    cleared.clear();
    manager->retireSession(replaced.session, "machine-b");
    EXPECT_TRUE(retired.empty());
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(manager->session("machine-b"), successor.session);
    EXPECT_EQ(manager->localStatus("machine-b"), PeerStatus::inputReady);

    // A pairing session under a provisional key: the key goes and its status is cleared.
    const std::string key = "inbound-0F6E4C1A-8A39-4A0B-9D43-1C1D2E3F4A5B";
    auto pairing = PeerSession::makeInboundSession("machine-c", TLSFingerprint{Bytes(32, 0x33)}, manager);
    {
        std::lock_guard lifeCycle(manager->lifeCycleLock());
        manager->registerSession(key, pairing);
    }
    manager->retireSession(pairing, "machine-c");
    EXPECT_EQ(retired, std::vector<std::string>{key});
    EXPECT_NE(std::find(cleared.begin(), cleared.end(), key), cleared.end());
    EXPECT_EQ(manager->session(key), nullptr);
    EXPECT_EQ(manager->localStatus(key), std::nullopt);
}

TEST_F(ManagerRetirementFlow, UnpairForgetsThePeerEverywhereAndItsFarewellRetiresAtThreeSecondsAtTheLatest) {
    const PinnedPeer pin{"machine-b", TLSFingerprint{Bytes(32, 0x22)}, "Mac B"};
    wakeEndpoints->replace(
        pin, {WireWakeEndpoint(Bytes{2, 0x10, 0x20, 0x30, 0x40, 1}, WakeInterfaceKind::ethernet)});
    ASSERT_TRUE(wakeEndpoints->value(pin));
    for (int i = 0; i < 3; ++i) {
        manager->noteDialStarted("machine-b");
        manager->noteControlReady("machine-b");
        manager->foldDialAnswer("machine-b");
    }
    ASSERT_TRUE(manager->peerIsNotAnsweringOurDials("machine-b"));
    auto peer = managertest::ChannelSession::make(manager, "machine-b", 0);
    cleared.clear();

    manager->unpairAndDisconnect("machine-b");
    EXPECT_EQ(cleared, std::vector<std::string>{"machine-b"}) << "the status is cleared before the farewell";
    EXPECT_FALSE(wakeEndpoints->value(pin));
    EXPECT_FALSE(manager->peerIsNotAnsweringOurDials("machine-b"));
    ASSERT_EQ(peer.connection->sends.size(), 1u);
    auto completeUnpair = peer.connection->sends[0].completion;
    auto sent = peer.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<control::Unpair>(sent[0].payload));
    queues->runUntilIdle();
    EXPECT_TRUE(retired.empty()) << "retired before the send completed or 3 s passed";
    EXPECT_EQ(manager->session("machine-b"), peer.session) << "the session left before its farewell";

    // The remembered layouts forget the peer on their own queue; a peer no layout names writes nothing.
    ASSERT_EQ(layouts->writes, 1);
    ASSERT_EQ(layouts->memory.entries.size(), 1u);
    EXPECT_EQ(layouts->memory.entries[0].screens.machines().count(MachineID("machine-b")), 0u);
    manager->unpairAndDisconnect("machine-z");
    queues->runUntilIdle();
    EXPECT_EQ(layouts->writes, 1);

    // The peer never reads: the fallback retires the session at 3 s, and only once.
    queues->advance(2'900'000'000ull);
    EXPECT_TRUE(retired.empty());
    queues->advance(100'000'000ull);
    EXPECT_EQ(retired, std::vector<std::string>{"machine-b"});
    EXPECT_EQ(manager->session("machine-b"), nullptr);
    completeUnpair({});
    queues->runUntilIdle();
    EXPECT_EQ(retired, std::vector<std::string>{"machine-b"});
}

TEST_F(ManagerRetirementFlow, AFarewellWithoutAControlChannelRetiresAtOnce) {
    auto peer = managertest::ChannelSession::make(manager, "machine-b", 0);
    peer.session->withLock([](PeerSession::Core& core) { core.control.reset(); });
    manager->unpairAndDisconnect("machine-b");
    EXPECT_EQ(retired, std::vector<std::string>{"machine-b"});
    queues->advance(3'000'000'000ull);
    EXPECT_EQ(retired, std::vector<std::string>{"machine-b"});
}

// Over real TLS on the manual clock, A's control connection through a relay the test pauses, its
// reliable-input connection straight to B. A unpairs B; its farewell closes both connections once the
// unpair is handed on, and B sees the end of its reliable input before the unpair on its control
// connection. B, which waits for A to dial again, still reads the unpair A sent before closing and
// forgets A without a redial; a control connection that stays open past the grace leaves the
// reliable-input end a loss as before.
TEST(ManagerUnpairFarewellLoopback, AReliableInputEndAheadOfTheUnpairDoesNotLoseIt) {
    for (bool unpairs : {true, false}) {
        SCOPED_TRACE(unpairs ? "A unpairs" : "A only closes its reliable input");
        // Declared before the harness, which may still report while it shuts down.
        platform::LogCapture log;
        std::mutex mutex;
        std::vector<std::string> unpairedHeard;
        std::unique_ptr<testsupport::TcpRelay> relay;
        managertest::ManagerHarness h(false);
        auto& a = h.a();
        auto& b = h.b();
        relay = std::make_unique<testsupport::TcpRelay>(b.port());
        a.network->routeTcp(sessiontest::RoutedNetwork::onlyDial(0, relay->port()));
        b.manager->callbacks().onPeerUnpaired.set([&](const std::string& peer) {
            std::lock_guard lock(mutex);
            unpairedHeard.push_back(peer);
        });
        auto heard = [&] {
            std::lock_guard lock(mutex);
            return unpairedHeard;
        };
        auto snapshot = [](const std::shared_ptr<PeerSession>& session) {
            return session->withLock([](PeerSession::Core& core) { return core; });
        };

        a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
        std::shared_ptr<PeerSession> dialer, responder;
        ASSERT_TRUE(h.pumpUntil([&] {
            dialer = a.manager->session(b.machineID);
            responder = b.manager->session(a.machineID);
            return dialer && responder && snapshot(dialer).reliableChannelReady() &&
                   snapshot(responder).reliableChannelReady();
        }));
        h.manual->advance(PeerSession::udpWaitNanos);
        ASSERT_TRUE(h.pumpUntil([&] {
            return a.statusOf(b) == PeerStatus::inputReady && b.statusOf(a) == PeerStatus::inputReady;
        }));
        ASSERT_EQ(relay->acceptedCount(), 1u) << "only the control connection runs through the relay";
        // A dials its bulk and drive connections once the link is up; none is left in its handshake
        // for the harness to outlive.
        ASSERT_TRUE(h.pumpUntil([&] {
            auto core = snapshot(responder);
            return core.bulk.channel && core.drive.channel;
        }));

        relay->pause();
        if (unpairs) {
            a.manager->unpairAndDisconnect(b.machineID);
            ASSERT_TRUE(h.pumpUntil([&] { return !a.manager->session(b.machineID); }))
                << "A's farewell did not complete";
        } else {
            // A closes only its reliable input and does not notice doing so; its control stays open.
            auto reliable = snapshot(dialer).reliableConn;
            reliable->setStateUpdateHandler(nullptr);
            reliable->cancel();
        }
        const char* deferred = "reliable input ended while the control connection is up";
        ASSERT_TRUE(h.pumpUntil([&] { return log.contains(deferred) || log.contains("awaiting peer re-dial"); }))
            << "B never heard its reliable input end";
        EXPECT_TRUE(snapshot(responder).control) << "B gave up the control connection with the unpair unread";
        relay->resume();
        if (unpairs) {
            // The clock stands still: neither a tick, nor the grace, nor a redial plays a part.
            EXPECT_TRUE(h.pumpUntil([&] { return heard() == std::vector<std::string>{a.machineID}; },
                                    std::chrono::milliseconds(5'000)));
            EXPECT_TRUE(h.pumpUntil([&] { return !b.manager->session(a.machineID); }));
            EXPECT_FALSE(log.contains("awaiting peer re-dial"));
            continue;
        }
        h.manual->advance(PeerSession::reliableInputEndGraceNanos - 1);
        EXPECT_TRUE(snapshot(responder).control);
        EXPECT_FALSE(log.contains("awaiting peer re-dial"));
        h.manual->advance(1);
        EXPECT_TRUE(h.pumpUntil([&] { return log.contains("awaiting peer re-dial"); }));
        EXPECT_FALSE(snapshot(responder).control);
        EXPECT_TRUE(heard().empty());
    }
}

}  // namespace
}  // namespace ferrovel
