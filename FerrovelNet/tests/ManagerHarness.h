#pragma once
// Session managers with their real listeners on loopback. Each Mac has its own identity, pin and
// tombstone stores, effect sink and network; a discovery listener on the in-process directory hands
// each connection, with the fingerprint its TLS check recorded, to the manager's accept. Every Mac's
// network passes its dials to the shared one through a route a test can point at a relay.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "FerrovelNet/tests/PeerSessionRoutedNetwork.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/Network.h"
#include "testsupport/PinnedTls.h"
#include "testsupport/Wait.h"

namespace ferrovel::managertest {

// Runs whatever the queues have to run (nothing for live queues) until the predicate holds.
template <typename P>
bool pumpUntil(const std::function<void()>& pump, P predicate,
               std::chrono::milliseconds bound = testsupport::defaultWaitBound) {
    return testsupport::pumpUntil(pump, predicate, bound);
}

// One Mac: its manager, its stores and its listener.
struct ManagedMac {
    std::string machineID;
    testsupport::TestIdentity identity;
    std::shared_ptr<InMemoryPinStore> pins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<InMemoryPinStore> tombstonePins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    std::shared_ptr<sessiontest::RecordingSink> sink = std::make_shared<sessiontest::RecordingSink>();
    // The peers' wake endpoints, in memory; confirmed at a fixed instant.
    std::shared_ptr<WakeEndpointStore> wakeEndpoints = std::make_shared<WakeEndpointStore>(
        std::make_shared<InMemoryWakeEndpointPersistence>(), [] { return ProfileInstant{800'000'000.0}; });
    std::shared_ptr<sessiontest::RoutedNetwork> network;
    std::shared_ptr<PeerSessionManager> manager;
    std::shared_ptr<PeerDiscovery> discovery;

    // `infraHost` is the address its advertisement offers for direct dials; `listenPort` the port it
    // listens on (0: any free one), as a Mac restarting on its old port asks for.
    ManagedMac(std::string id, testsupport::TestIdentity self,
               const std::shared_ptr<platform::DispatchQueueFactory>& queues,
               const std::shared_ptr<platform::Network>& shared, std::string infraHost = "127.0.0.1",
               uint16_t listenPort = 0)
        : machineID(std::move(id)),
          identity(std::move(self)),
          network(std::make_shared<sessiontest::RoutedNetwork>(shared)) {
        tombstones = std::make_shared<UnpairTombstoneBook>(
            tombstonePins, std::make_shared<platform::InMemoryDefaultsStore>(),
            UnpairTombstoneBook::defaultsKey, queues->clock());
        ManagerStores stores;
        stores.pins = pins;
        stores.tombstones = tombstones;
        stores.sink = sink;
        stores.wakeEndpoints = wakeEndpoints;
        manager = makeManager(machineID, queues, network, stores, identity);
        discovery = PeerDiscovery::make(machineID, "_ferrovel._tcp", network, queues,
                                        [infraHost] { return infraHost; });
        std::weak_ptr<PeerSessionManager> weak = manager;
        discovery->startAdvertising(
            listenPort, identity.self.identity,
            [weak](std::shared_ptr<platform::Connection> connection, FingerprintProvider fingerprint) {
                if (auto owner = weak.lock())
                    owner->accept(std::move(connection), std::move(fingerprint));
                else
                    connection->cancel();
            });
    }
    ManagedMac(const ManagedMac&) = delete;
    ManagedMac& operator=(const ManagedMac&) = delete;

    bool listening() const { return discovery && discovery->advertisedPort().has_value(); }
    uint16_t port() const { return discovery->advertisedPort().value_or(0); }
    platform::NetworkEndpoint endpoint() const {
        return platform::NetworkEndpoint::hostPort("127.0.0.1", port());
    }
    std::optional<PeerStatus> statusOf(const ManagedMac& peer) const {
        return manager->localStatus(peer.machineID);
    }

    // Stops listening and admitting and stops every session; pump then lets what that queued run.
    void shutDown(const std::function<void()>& pump) {
        if (!discovery)
            return;
        discovery->stop();
        manager->stopAdmission();
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        if (pump)
            pump();
        discovery.reset();
    }
};

// Two or three Macs on one shared live network, on manual queues pumped by the test or on live queues.
class ManagerHarness {
public:
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual;
    std::shared_ptr<platform::LiveDispatchQueueFactory> live;
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::LiveNetwork> network;
    std::deque<ManagedMac> macs;

    // The shared network's options: the in-process directory and one I/O thread.
    static platform::LiveNetwork::Options networkOptions() {
        return {std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1};
    }

    // Macs "machine-a", "machine-b" (and "machine-c"); with `pinned`, each pins every other one.
    explicit ManagerHarness(bool liveQueues, size_t count = 2, bool pinned = true)
        : ManagerHarness(liveQueues, count, pinned, networkOptions()) {}
    ManagerHarness(bool liveQueues, size_t count, bool pinned, platform::LiveNetwork::Options options)
        : network(platform::LiveNetwork::make(std::move(options))) {
        if (liveQueues) {
            live = std::make_shared<platform::LiveDispatchQueueFactory>(3);
            queues = live;
        } else {
            manual = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
            queues = manual;
        }
        for (size_t i = 0; i < count; ++i) {
            std::string id = std::string("machine-") + static_cast<char>('a' + i);
            macs.emplace_back(id, testsupport::makeTestIdentity(id), queues, network);
        }
        pumpUntil([&] {
            return std::all_of(macs.begin(), macs.end(), [](const ManagedMac& m) { return m.listening(); });
        });
        if (pinned)
            for (auto& mac : macs)
                for (auto& peer : macs)
                    if (&mac != &peer)
                        pin(mac, peer);
    }
    ~ManagerHarness() { shutDown(); }
    ManagerHarness(const ManagerHarness&) = delete;
    ManagerHarness& operator=(const ManagerHarness&) = delete;

    ManagedMac& a() { return macs.at(0); }
    ManagedMac& b() { return macs.at(1); }
    ManagedMac& c() { return macs.at(2); }

    static void pin(ManagedMac& mac, const ManagedMac& peer) {
        mac.pins->add(PinnedPeer{peer.machineID, peer.identity.fingerprint, "Mac " + peer.machineID});
    }

    void pump() const {
        if (manual)
            manual->runUntilIdle();
    }
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds bound = testsupport::defaultWaitBound) {
        return managertest::pumpUntil([this] { pump(); }, predicate, bound);
    }

    // Dials `listener` from `dialer` and waits until each holds the other input-ready.
    bool linkUp(ManagedMac& dialer, ManagedMac& listener,
                std::chrono::milliseconds bound = std::chrono::milliseconds(15'000)) {
        dialer.manager->connect(listener.machineID, listener.endpoint(), std::nullopt);
        return pumpUntil(
            [&] {
                return dialer.statusOf(listener) == PeerStatus::inputReady &&
                       listener.statusOf(dialer) == PeerStatus::inputReady;
            },
            bound);
    }

    // Every Mac stops; live queue threads are joined here, so nothing runs after the test.
    void shutDown() {
        for (auto& mac : macs)
            mac.shutDown([this] { pump(); });
        if (live)
            live->shutDown();
    }
};

// One manager listening, as the pinned pair's server ("machine-b"), which pins the pair's client
// ("machine-a"). Clients dial it with the pair's identities or their own.
struct ListeningManager {
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    testsupport::PinnedTlsPair tls;
    ManagedMac mac;
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    std::shared_ptr<PeerSessionManager> manager;

    // pump runs whatever the queues have to run (nothing for live queues).
    ListeningManager(std::shared_ptr<platform::DispatchQueueFactory> factory, std::function<void()> pump)
        : queues(std::move(factory)),
          tls(*queues),
          mac("machine-b", tls.server, queues, tls.network()),
          tombstones(mac.tombstones),
          manager(mac.manager),
          pump_(std::move(pump)) {
        mac.pins->add(PinnedPeer{"machine-a", tls.client.fingerprint, "Mac A"});
        pumpUntil([&] { return mac.listening(); });
    }
    ~ListeningManager() { shutDown(); }

    void shutDown() { mac.shutDown(pump_); }

    uint16_t port() const { return mac.port(); }
    platform::NetworkEndpoint endpoint() const { return mac.endpoint(); }

    // A connection presenting `self` and pinning the listener, not started.
    std::shared_ptr<platform::Connection> dial(const testsupport::TestIdentity& self) {
        return tls.dial(port(), self, tls.server.fingerprint);
    }

    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds bound = testsupport::defaultWaitBound) {
        return managertest::pumpUntil(pump_, predicate, bound);
    }

private:
    std::function<void()> pump_;
};

}  // namespace ferrovel::managertest
