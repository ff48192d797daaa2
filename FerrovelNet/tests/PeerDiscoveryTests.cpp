#include <gtest/gtest.h>
#include <sys/socket.h>

#include "FerrovelNet/Discovery/DirectHost.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/PinnedTls.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using platform::DnsSdBrowseResult;
using platform::NetworkEndpoint;
using platform::NetworkPath;
using Results = std::vector<DnsSdBrowseResult>;

// A connection that only knows its peer's key.
struct KeyOnlyConnection final : platform::Connection {
    std::optional<std::vector<uint8_t>> key;
    bool cancelled = false;
    NetworkEndpoint where = NetworkEndpoint::hostPort("127.0.0.1", 1);
    const NetworkEndpoint& endpoint() const override { return where; }
    std::optional<NetworkEndpoint> remoteEndpoint() const override { return where; }
    std::optional<NetworkEndpoint> localEndpoint() const override { return std::nullopt; }
    void setStateUpdateHandler(StateHandler) override {}
    platform::ConnectionState state() const override { return {}; }
    void start(std::shared_ptr<platform::DispatchQueue>) override {}
    std::shared_ptr<platform::DispatchQueue> queue() const override { return nullptr; }
    void receive(size_t, size_t, ReceiveCompletion) override {}
    void send(platform::NetworkBytes, SendCompletion) override {}
    void cancel() override { cancelled = true; }
    std::optional<std::vector<uint8_t>> peerPublicKeyBytes() const override { return key; }
};

// A listener the test drives: it records the services it is given and becomes ready on demand.
struct ScriptedListener final : platform::Listener {
    NewConnectionHandler onConnection;
    StateHandler onState;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::optional<uint16_t> boundPort;
    std::vector<std::optional<platform::DnsSdService>> services;
    bool cancelled = false;

    void setNewConnectionHandler(NewConnectionHandler h) override { onConnection = std::move(h); }
    void setStateUpdateHandler(StateHandler h) override { onState = std::move(h); }
    platform::ListenerState state() const override { return {}; }
    void start(std::shared_ptr<platform::DispatchQueue> q) override { queue = std::move(q); }
    std::optional<uint16_t> port() const override { return boundPort; }
    void setService(std::optional<platform::DnsSdService> service) override {
        services.push_back(std::move(service));
    }
    void cancel() override { cancelled = true; }

    void becomeReady(uint16_t port) {
        boundPort = port;
        queue->async([this] {
            if (onState)
                onState(platform::ListenerState::ready());
        });
    }
    platform::TxtRecord lastTxt() const { return services.back()->txt; }
};

struct ScriptedBrowser final : platform::DnsSdBrowser {
    ResultsHandler onResults;
    StateHandler onState;
    std::shared_ptr<platform::DispatchQueue> queue;
    bool cancelled = false;
    void setResultsHandler(ResultsHandler h) override { onResults = std::move(h); }
    void setStateUpdateHandler(StateHandler h) override { onState = std::move(h); }
    void report(platform::NetworkState state) {
        queue->async([this, state] {
            if (!cancelled && onState)
                onState(state);
        });
    }
    void start(std::shared_ptr<platform::DispatchQueue> q) override { queue = std::move(q); }
    void cancel() override { cancelled = true; }
    void deliver(Results results) {
        queue->async([this, results] {
            if (!cancelled && onResults)
                onResults(results);
        });
    }
};

struct ScriptedNetwork final : platform::Network {
    std::vector<std::shared_ptr<ScriptedListener>> listeners;
    std::vector<std::shared_ptr<ScriptedBrowser>> browsers;
    std::vector<std::shared_ptr<platform::ManualPathMonitor>> monitors;
    std::vector<platform::NetworkParameters> listenerParameters;
    bool refuseListeners = false;

    std::shared_ptr<platform::Connection> makeConnection(const NetworkEndpoint&,
                                                         const platform::NetworkParameters&) override {
        return nullptr;
    }
    std::shared_ptr<platform::Listener> makeListener(const platform::NetworkParameters& parameters,
                                                     uint16_t) override {
        if (refuseListeners)
            throw platform::NetworkError(std::make_error_code(std::errc::address_in_use), "taken");
        listenerParameters.push_back(parameters);
        listeners.push_back(std::make_shared<ScriptedListener>());
        return listeners.back();
    }
    std::shared_ptr<platform::UdpFlow> makeUdpFlow(const NetworkEndpoint&,
                                                   const platform::NetworkParameters&) override {
        return nullptr;
    }
    std::shared_ptr<platform::UdpListener> makeUdpListener(const platform::NetworkParameters&,
                                                           uint16_t) override {
        return nullptr;
    }
    std::shared_ptr<platform::DnsSdBrowser> makeBrowser(const std::string&, const std::string&,
                                                        const platform::NetworkParameters&) override {
        browsers.push_back(std::make_shared<ScriptedBrowser>());
        return browsers.back();
    }
    std::shared_ptr<platform::PathMonitor> makePathMonitor() override {
        monitors.push_back(std::make_shared<platform::ManualPathMonitor>());
        return monitors.back();
    }
};

NetworkPath pathWith(bool satisfied) {
    NetworkPath path;
    path.status = satisfied ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
    return path;
}

DnsSdBrowseResult result(const std::string& name, std::optional<platform::TxtRecord> txt) {
    return DnsSdBrowseResult{
        NetworkEndpoint::service(name, "_ferrovel._tcp", "local."), std::move(txt), {"eth0"}};
}

struct PeerDiscoveryFixture : ::testing::Test {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<ScriptedNetwork> network = std::make_shared<ScriptedNetwork>();
    std::optional<std::string> infraHost;
    std::shared_ptr<PeerDiscovery> discovery =
        PeerDiscovery::make("MAC-A", "_ferrovel._tcp", network, queues, [this] { return infraHost; });
    std::string ownHash = DiscoveryTXT::serviceInstanceName("MAC-A");
    std::vector<std::vector<DiscoveredPeer>> changes;
    platform::TlsLocalIdentity identity = testsupport::makeTestIdentity("test").self.identity;

    void browse() {
        discovery->startBrowsing([this](const std::vector<DiscoveredPeer>& peers) {
            EXPECT_TRUE(discovery->queue()->isCurrent());
            changes.push_back(peers);
        });
        queues->runUntilIdle();
    }
    ScriptedBrowser& browser() { return *network->browsers.back(); }
    platform::ManualPathMonitor& monitor() { return *network->monitors.back(); }
    void setPath(bool satisfied) {
        monitor().update(pathWith(satisfied));
        queues->runUntilIdle();
    }
    void advertise() {
        discovery->startAdvertising(0, identity, nullptr);
        queues->runUntilIdle();
    }
    ScriptedListener& listener() { return *network->listeners.back(); }
};

TEST_F(PeerDiscoveryFixture, OwnAdvertisementAloneListsNobodyButCountsAsAResult) {
    browse();
    setPath(true);
    browser().deliver({result(ownHash, platform::TxtRecord{{"h", ownHash}, {"v", "3"}})});
    queues->runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].empty());
    queues->advance(10 * second);
    EXPECT_FALSE(discovery->localNetworkDenied());
}

TEST_F(PeerDiscoveryFixture, ResultsAreFilteredAndDirectEndpointsChecked) {
    browse();
    struct Case {
        const char* what;
        platform::TxtRecord txt;
        bool listed;
        std::optional<NetworkEndpoint> direct;
    };
    const Case cases[] = {
        {"usable host and port",
         {{"h", "p1"}, {"v", "3"}, {"n", " Studio "}, {"a", "10.0.0.7"}, {"p", "50123"}},
         true,
         NetworkEndpoint::hostPort("10.0.0.7", 50123)},
        {"link-local host",
         {{"h", "p2"}, {"v", "3"}, {"a", "169.254.3.4"}, {"p", "50123"}},
         true,
         std::nullopt},
        {"loopback host", {{"h", "p3"}, {"v", "3"}, {"a", "127.0.0.1"}, {"p", "50123"}}, true, std::nullopt},
        {"multicast host", {{"h", "p4"}, {"v", "3"}, {"a", "224.0.0.1"}, {"p", "50123"}}, true, std::nullopt},
        {"leading zero", {{"h", "p5"}, {"v", "3"}, {"a", "010.0.0.7"}, {"p", "50123"}}, true, std::nullopt},
        {"host name", {{"h", "p6"}, {"v", "3"}, {"a", "studio.local"}, {"p", "50123"}}, true, std::nullopt},
        {"no port", {{"h", "p7"}, {"v", "3"}, {"a", "10.0.0.8"}}, true, std::nullopt},
        {"bad port", {{"h", "p8"}, {"v", "3"}, {"a", "10.0.0.8"}, {"p", "080"}}, true, std::nullopt},
        {"protocol version 2", {{"h", "p9"}, {"v", "2"}}, false, std::nullopt},
        {"no version", {{"h", "p10"}}, false, std::nullopt},
        {"no hash", {{"v", "3"}, {"n", "Nameless"}}, false, std::nullopt},
        {"this Mac", {{"h", ownHash}, {"v", "3"}}, false, std::nullopt},
    };
    Results results;
    for (const auto& c : cases)
        results.push_back(result(std::string("instance-") + c.what, c.txt));
    results.push_back(result("no-txt", std::nullopt));
    browser().deliver(results);
    queues->runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    const auto& peers = changes[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto hash = c.txt.count("h") ? c.txt.at("h") : std::string();
        auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
            return p.endpoint.serviceName == std::string("instance-") + c.what;
        });
        ASSERT_EQ(it != peers.end(), c.listed);
        if (!c.listed)
            continue;
        EXPECT_EQ(it->machineIDHash, hash);
        EXPECT_EQ(it->directEndpoint, c.direct);
    }
    EXPECT_EQ(peers.size(), 8u);
    EXPECT_EQ(peers[0].name, "Studio");
    EXPECT_EQ(peers[1].name, "");
    // In the order the result set gave them.
    EXPECT_EQ(peers[0].endpoint.serviceName, "instance-usable host and port");
    EXPECT_EQ(peers[7].endpoint.serviceName, "instance-bad port");
}

TEST_F(PeerDiscoveryFixture, SilenceOnASatisfiedPathMeansDeniedUntilResultsArrive) {
    browse();
    setPath(true);
    queues->advance(5 * second - 1);
    EXPECT_FALSE(discovery->localNetworkDenied());
    queues->advance(1);
    EXPECT_TRUE(discovery->localNetworkDenied());
    browser().deliver({});
    queues->runUntilIdle();
    EXPECT_FALSE(discovery->localNetworkDenied());
    // Browsing again starts the check from the beginning.
    browse();
    setPath(true);
    queues->advance(5 * second);
    EXPECT_TRUE(discovery->localNetworkDenied());
}

TEST_F(PeerDiscoveryFixture, ABrowserThatCannotReachItsServiceSaysWhyUntilItBrowsesAgain) {
    using platform::NetworkState;
    const auto unavailable = platform::dnsSdServiceUnavailable();
    browse();
    setPath(true);
    browser().report(NetworkState::waiting(unavailable));
    queues->runUntilIdle();
    EXPECT_EQ(discovery->browseUnavailable(), unavailable.message());
    ASSERT_EQ(changes.size(), 1u) << "the change is reported with the list as it stands";
    EXPECT_TRUE(changes.back().empty());
    // Repeating it is no change; the cause is known, so no permission is taken as denied.
    browser().report(NetworkState::waiting(unavailable));
    queues->advance(200 * second);
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_FALSE(discovery->localNetworkDenied());
    // Other troubles of the browser say nothing about the service.
    browser().report(NetworkState::failed(std::make_error_code(std::errc::host_unreachable)));
    queues->runUntilIdle();
    EXPECT_EQ(discovery->browseUnavailable(), unavailable.message());

    // The service answers: browsing begins, the check for a refused permission starts over.
    browser().report(NetworkState::ready());
    queues->runUntilIdle();
    EXPECT_EQ(discovery->browseUnavailable(), std::nullopt);
    EXPECT_EQ(changes.size(), 2u);
    queues->advance(5 * second - 1);
    EXPECT_FALSE(discovery->localNetworkDenied());
    queues->advance(1);
    EXPECT_TRUE(discovery->localNetworkDenied());
    browser().deliver({result("peer", DiscoveryTXT::make("MAC-B", "Loft", 3, "", 0))});
    queues->runUntilIdle();
    EXPECT_FALSE(discovery->localNetworkDenied());
    ASSERT_EQ(changes.back().size(), 1u);
    EXPECT_EQ(changes.back()[0].name, "Loft");

    // Lost again: the list last reported comes with the reason; a new browse forgets it.
    browser().report(NetworkState::waiting(unavailable));
    queues->runUntilIdle();
    EXPECT_EQ(changes.back().size(), 1u);
    EXPECT_EQ(discovery->browseUnavailable(), unavailable.message());
    browse();
    EXPECT_EQ(discovery->browseUnavailable(), std::nullopt);
}

TEST_F(PeerDiscoveryFixture, AnUnsatisfiedPathPostponesTheVerdictWithBackOff) {
    browse();
    setPath(false);
    // Checks at 5 s, then 10, 20, 40 and 60 s later, then every 60 s.
    const uint64_t checks[] = {5, 15, 35, 75, 135, 195};
    uint64_t now = 0;
    for (uint64_t at : checks) {
        queues->advance((at - now) * second - 1);
        ASSERT_EQ(queues->nextDeadlineNanos(), queues->manualClock()->uptimeNanos() + 1) << at;
        queues->advance(1);
        now = at;
        EXPECT_FALSE(discovery->localNetworkDenied()) << at;
    }
    // Satisfied before the next check: that check decides.
    setPath(true);
    queues->advance(60 * second - 1);
    EXPECT_FALSE(discovery->localNetworkDenied());
    queues->advance(1);
    EXPECT_TRUE(discovery->localNetworkDenied());
}

TEST_F(PeerDiscoveryFixture, StopCancelsAPendingCheckAndIsSafeToRepeat) {
    browse();
    setPath(true);
    queues->advance(2 * second);
    discovery->stop();
    discovery->stop();
    queues->advance(10 * second);
    EXPECT_FALSE(discovery->localNetworkDenied());
    EXPECT_TRUE(browser().cancelled);
    EXPECT_TRUE(monitor().isCancelled());
    EXPECT_FALSE(queues->nextDeadlineNanos());
}

TEST_F(PeerDiscoveryFixture, PathSatisfiedIsAnnouncedOnEachTransition) {
    int satisfied = 0;
    discovery->setOnPathSatisfied([&] { ++satisfied; });
    browse();
    setPath(true);
    EXPECT_EQ(satisfied, 1);
    monitor().update([] {
        auto p = pathWith(true);
        p.interfaces.push_back({});
        return p;
    }());
    queues->runUntilIdle();
    EXPECT_EQ(satisfied, 1);
    setPath(false);
    setPath(true);
    EXPECT_EQ(satisfied, 2);
}

TEST_F(PeerDiscoveryFixture, TheTxtRecordFollowsPortNameAndHostWithoutNeedlessRegistrations) {
    discovery->updateBroadcastName("Studio Mac");
    advertise();
    ASSERT_EQ(network->listeners.size(), 1u);
    EXPECT_TRUE(network->listenerParameters[0].noDelay);
    EXPECT_TRUE(network->listenerParameters[0].includePeerToPeer);
    EXPECT_EQ(network->listenerParameters[0].serviceClass, platform::ServiceClass::interactiveVoice);
    ASSERT_NE(network->listenerParameters[0].tls, nullptr);
    // Before the listener has a port: name and hash only.
    ASSERT_EQ(listener().services.size(), 1u);
    EXPECT_EQ(listener().services[0]->name, ownHash);
    EXPECT_EQ(listener().services[0]->type, "_ferrovel._tcp");
    EXPECT_EQ(listener().lastTxt(), (platform::TxtRecord{{"h", ownHash}, {"v", "3"}, {"n", "Studio Mac"}}));

    infraHost = "10.0.0.7";
    listener().becomeReady(50123);
    queues->runUntilIdle();
    EXPECT_EQ(discovery->advertisedPort(), 50123);
    EXPECT_EQ(discovery->lastListenerState(), "ready");
    EXPECT_EQ(listener().lastTxt(),
              (platform::TxtRecord{
                  {"h", ownHash}, {"v", "3"}, {"n", "Studio Mac"}, {"a", "10.0.0.7"}, {"p", "50123"}}));
    EXPECT_EQ(discovery->serviceRegistrations(), 1);

    // Path updates with nothing changed register nothing; the same name neither.
    browse();
    setPath(true);
    setPath(false);
    setPath(true);
    discovery->updateBroadcastName("Studio Mac");
    EXPECT_EQ(discovery->serviceRegistrations(), 1);
    EXPECT_EQ(listener().services.size(), 2u);

    discovery->updateBroadcastName("Office Mac");
    EXPECT_EQ(discovery->serviceRegistrations(), 2);
    EXPECT_EQ(listener().lastTxt().at("n"), "Office Mac");

    // The host going away drops "a" and "p" at the next path update.
    infraHost.reset();
    setPath(false);
    EXPECT_EQ(listener().lastTxt(), (platform::TxtRecord{{"h", ownHash}, {"v", "3"}, {"n", "Office Mac"}}));
}

TEST_F(PeerDiscoveryFixture, ANameSetBeforeTheListenerIsReadyWaitsForIt) {
    advertise();
    discovery->updateBroadcastName("Early");
    EXPECT_EQ(discovery->serviceRegistrations(), 0);
    EXPECT_EQ(listener().services.size(), 1u);
    listener().becomeReady(4000);
    queues->runUntilIdle();
    EXPECT_EQ(listener().lastTxt().at("n"), "Early");
}

TEST_F(PeerDiscoveryFixture, AdvertisingAgainReplacesTheListenerAfterTheNewOneStarts) {
    advertise();
    auto first = network->listeners[0];
    first->becomeReady(4000);
    queues->runUntilIdle();
    advertise();
    auto secondListener = network->listeners[1];
    EXPECT_TRUE(first->cancelled);
    EXPECT_NE(secondListener->queue, nullptr);
    EXPECT_EQ(discovery->advertisedPort(), std::nullopt);
    secondListener->becomeReady(4001);
    queues->runUntilIdle();
    EXPECT_EQ(secondListener->lastTxt().count("p"), 0u);  // no infrastructure host here
    EXPECT_EQ(discovery->advertisedPort(), 4001);
    EXPECT_EQ(secondListener->services.size(), 2u);
    // A late ready from the replaced listener changes nothing.
    size_t before = first->services.size();
    first->becomeReady(4000);
    queues->runUntilIdle();
    EXPECT_EQ(first->services.size(), before);
    EXPECT_EQ(discovery->advertisedPort(), 4001);
    EXPECT_EQ(secondListener->services.size(), 2u);
}

TEST_F(PeerDiscoveryFixture, AListenerThatCannotBeMadeLeavesTheCurrentOne) {
    advertise();
    auto first = network->listeners[0];
    network->refuseListeners = true;
    advertise();
    EXPECT_FALSE(first->cancelled);
    EXPECT_EQ(network->listeners.size(), 1u);
    // Without an identity nothing is advertised either.
    network->refuseListeners = false;
    discovery->startAdvertising(0, std::nullopt, nullptr);
    EXPECT_EQ(network->listeners.size(), 1u);
}

TEST_F(PeerDiscoveryFixture, InboundConnectionsAreHandedOverWithTheirFingerprint) {
    std::vector<std::pair<std::shared_ptr<platform::Connection>, FingerprintProvider>> inbound;
    discovery->startAdvertising(0, identity,
                                [&](std::shared_ptr<platform::Connection> c, FingerprintProvider f) {
                                    inbound.emplace_back(std::move(c), std::move(f));
                                });
    auto connection = std::make_shared<KeyOnlyConnection>();
    listener().onConnection(connection);
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_EQ(inbound[0].first, connection);
    EXPECT_FALSE(connection->cancelled);
    EXPECT_EQ(inbound[0].second(), std::nullopt);  // no key before the handshake
    auto peerKey = platform::P256PrivateKey::generate().publicKey().rawPoint();
    connection->key = peerKey;
    EXPECT_EQ(inbound[0].second(), TLSFingerprint::ofSPKI(SPKI::der(peerKey)));
}

TEST(DirectHost, DialableHostsAreCanonicalUnicastIPv4) {
    for (const char* good : {"192.168.1.20", "172.16.0.1", "10.0.0.7", "8.8.8.8"})
        EXPECT_TRUE(DirectHost::isDialableHost(good)) << good;
    for (const char* bad :
         {"192.168.1", "192.168.1.20.", "192.168.01.20", "256.1.1.1", "0.1.2.3", "127.0.0.1", "169.254.10.10",
          "224.0.0.251", "255.255.255.255", "studio.local", "", "fe80::1", "1.2.3.4 ", "+1.2.3.4", "1..2.3"})
        EXPECT_FALSE(DirectHost::isDialableHost(bad)) << bad;
}

TEST(DirectHost, TheInfrastructureHostComesFromTheFirstDirectHostInterface) {
    auto interface = [](const char* name) {
        platform::NetworkInterface i;
        i.name = name;
        i.isUp = true;
        i.isPhysical = true;
        i.type = platform::InterfaceType::wiredEthernet;
        return i;
    };
    auto address = [](const char* name, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        platform::InterfaceAddress x;
        x.interfaceName = name;
        x.family = AF_INET;
        x.bytes = {a, b, c, d};
        x.isUp = x.isRunning = true;
        return x;
    };
    platform::InterfaceSnapshot snapshot;
    snapshot.interfaces = {interface("eth1"), interface("eth0")};
    snapshot.addresses = {address("eth1", 10, 0, 0, 5), address("eth0", 169, 254, 2, 2),
                          address("eth0", 192, 168, 1, 9)};
    EXPECT_EQ(DirectHost::localInfraHost(snapshot), "192.168.1.9");
    snapshot.addresses = {address("eth1", 10, 0, 0, 5), address("eth0", 169, 254, 2, 2)};
    EXPECT_EQ(DirectHost::localInfraHost(snapshot), "10.0.0.5");
    // A virtual interface never provides it.
    snapshot.interfaces[0].isPhysical = false;
    EXPECT_EQ(DirectHost::localInfraHost(snapshot), std::nullopt);
    {
        platform::DirectHostInterfaceOverride only({"eth1"});
        EXPECT_EQ(DirectHost::localInfraHost(snapshot), "10.0.0.5");
    }
    snapshot.interfaces = {};
    EXPECT_EQ(DirectHost::localInfraHost(snapshot), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
