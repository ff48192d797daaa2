#pragma once
// A session manager with its real listener on loopback: a discovery listener on the in-process
// directory hands each connection, with the fingerprint its TLS check recorded, to the manager's
// accept. Clients dial it with the pinned pair's identities or their own.
#include <memory>
#include <mutex>
#include <string>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/PinnedTls.h"
#include "testsupport/Wait.h"

namespace ferrovel::managertest {

// The listening Mac is the pair's server ("machine-b"); it pins the pair's client ("machine-a").
struct ListeningManager {
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    testsupport::PinnedTlsPair tls;
    std::shared_ptr<InMemoryPinStore> tombstonePins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    std::shared_ptr<PeerSessionManager> manager;
    std::shared_ptr<PeerDiscovery> discovery;

    // pump runs whatever the queues have to run (nothing for live queues).
    ListeningManager(std::shared_ptr<platform::DispatchQueueFactory> factory, std::function<void()> pump)
        : queues(std::move(factory)), tls(*queues), pump_(std::move(pump)) {
        tombstones = std::make_shared<UnpairTombstoneBook>(
            tombstonePins, std::make_shared<platform::InMemoryDefaultsStore>(),
            UnpairTombstoneBook::defaultsKey, queues->clock());
        ManagerStores stores;
        stores.pins->add(PinnedPeer{"machine-a", tls.client.fingerprint, "Mac A"});
        stores.tombstones = tombstones;
        manager = makeManager("machine-b", queues, tls.network(), stores, tls.server);
        discovery = PeerDiscovery::make("machine-b", "_ferrovel._tcp", tls.network(), queues,
                                        [] { return std::string("127.0.0.1"); });
        std::weak_ptr<PeerSessionManager> weak = manager;
        discovery->startAdvertising(
            0, tls.server.self.identity,
            [weak](std::shared_ptr<platform::Connection> connection, FingerprintProvider fingerprint) {
                if (auto owner = weak.lock())
                    owner->accept(std::move(connection), std::move(fingerprint));
                else
                    connection->cancel();
            });
        pumpUntil([&] { return discovery->advertisedPort().has_value(); });
    }
    ~ListeningManager() { shutDown(); }

    void shutDown() {
        if (!discovery)
            return;
        discovery->stop();
        manager->stopAdmission();
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        if (pump_)
            pump_();
        discovery.reset();
    }

    uint16_t port() const { return discovery->advertisedPort().value_or(0); }
    platform::NetworkEndpoint endpoint() const {
        return platform::NetworkEndpoint::hostPort("127.0.0.1", port());
    }

    // A connection presenting `self` and pinning the listener, not started.
    std::shared_ptr<platform::Connection> dial(const testsupport::TestIdentity& self) {
        return tls.dial(port(), self, tls.server.fingerprint);
    }

    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds bound = testsupport::defaultWaitBound) {
        return testsupport::waitFor(
            [&] {
                if (pump_)
                    pump_();
                return predicate();
            },
            bound);
    }

private:
    std::function<void()> pump_;
};

}  // namespace ferrovel::managertest
