// The app model over loopback TLS: another Mac's manager dials what the model advertises on the
// in-process directory, on live queues whose main queue the test drains.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

namespace ferrovel::modeltest {

// What callbacks on other threads heard; shared with them, so a late call finds it still there.
template <typename T>
struct Heard {
    std::mutex lock;
    std::vector<T> items;
    void add(T item) {
        std::lock_guard guard(lock);
        items.push_back(std::move(item));
    }
    std::vector<T> all() {
        std::lock_guard guard(lock);
        return items;
    }
};

struct ModelOverLoopback : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment(true);
    std::shared_ptr<platform::LiveDispatchQueueFactory> live =
        std::make_shared<platform::LiveDispatchQueueFactory>(3);
    std::shared_ptr<platform::NotificationCenter> notifications =
        std::make_shared<platform::NotificationCenter>();
    std::shared_ptr<PairingViewModel> model;
    std::deque<managertest::ManagedMac> macs;

    // The model's event system; none: the test environment's simulated one.
    std::shared_ptr<platform::EventSystem> events;
    // Adds to the model's options before it is built; none: as they are.
    std::function<void(PairingViewModel::Options&)> configureOptions;

    ModelOverLoopback() { SettingsDefaults::registerInto(*test.defaults); }
    ~ModelOverLoopback() override { shutDown(); }
    // Every Mac and the model stop, then the queues' threads end; a second call does nothing.
    void shutDown() {
        for (auto& mac : macs)
            mac.shutDown([this] { pump(); });
        model.reset();
        pump();
        live->shutDown();
    }

    void makeModel() {
        PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }, notifications};
        if (configureOptions)
            configureOptions(options);
        platform::Environment environment = test.environment();
        environment.queues = live;
        environment.clock = live->clock();
        if (events)
            environment.events = events;
        model = PairingViewModel::make(environment, "m-model", options);
        ASSERT_TRUE(model->sessionManager());
        ASSERT_TRUE(pumpUntil([&] { return model->discovery()->advertisedPort().has_value(); }));
    }
    // Another Mac on the same network with its own manager; `pinned`: it and the model pin each other.
    managertest::ManagedMac& addMac(const std::string& id, bool pinned) {
        auto& mac = macs.emplace_back(id, testsupport::makeTestIdentity(id), live, test.network);
        if (pinned) {
            mac.pins->add(PinnedPeer{"m-model", *model->fingerprint(), "Studio"});
            model->pinStore()->add(PinnedPeer{id, mac.identity.fingerprint, "Mac " + id});
        }
        return mac;
    }
    platform::NetworkEndpoint modelEndpoint() const {
        return platform::NetworkEndpoint::hostPort("127.0.0.1", *model->discovery()->advertisedPort());
    }
    PeerSessionManager& manager() const { return *model->sessionManager(); }

    void pump() const { live->drainMainQueue(); }
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds bound = std::chrono::milliseconds(15'000)) {
        return managertest::pumpUntil([this] { pump(); }, predicate, bound);
    }
    // Both sides of the pinned link are input-ready.
    bool linked(managertest::ManagedMac& mac) {
        return pumpUntil([&] {
            return manager().localStatus(mac.machineID) == PeerStatus::inputReady &&
                   mac.manager->localStatus("m-model") == PeerStatus::inputReady;
        });
    }
};

}  // namespace ferrovel::modeltest
