// Two app models, each with its own defaults, keychain and identity, on one in-process directory and
// loopback TLS, on live queues whose main queue the test drains. Neither pins the other at the start.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Clock.h"
#include "testsupport/Wait.h"

namespace ferrovel::modeltest {

struct TwoModelsPairingFixture : ::testing::Test {
    // The live clock with a wall clock the test can move ahead, so that what a model judges by the
    // date (how long a Mac has been stuck) ages without waiting. Timers and session deadlines run on
    // the queues' own clock and are not moved.
    class AdvancingWallClock final : public platform::Clock {
    public:
        explicit AdvancingWallClock(std::shared_ptr<platform::Clock> base) : base_(std::move(base)) {}
        uint64_t uptimeNanos() const override { return base_->uptimeNanos(); }
        uint64_t continuousNanos() const override { return base_->continuousNanos(); }
        uint64_t wallClockMs() const override { return base_->wallClockMs() + aheadMs_.load(); }
        void advance(std::chrono::milliseconds by) { aheadMs_ += static_cast<uint64_t>(by.count()); }

    private:
        std::shared_ptr<platform::Clock> base_;
        std::atomic<uint64_t> aheadMs_{0};
    };

    std::shared_ptr<platform::LiveDispatchQueueFactory> live =
        std::make_shared<platform::LiveDispatchQueueFactory>(3);
    std::shared_ptr<AdvancingWallClock> clockA = std::make_shared<AdvancingWallClock>(live->clock());
    std::shared_ptr<AdvancingWallClock> clockB = std::make_shared<AdvancingWallClock>(live->clock());
    // A's environment holds the network both models share.
    platform::TestEnvironment testA = platform::makeTestEnvironment(true);
    platform::TestEnvironment testB = platform::makeTestEnvironment(false);
    std::shared_ptr<PairingViewModel> a;
    std::shared_ptr<PairingViewModel> b;

    // How a Mac is known: the host name its device name comes from, and the name it broadcasts (its
    // host name when none is given, as a fresh install does).
    struct Naming {
        std::string hostName;
        std::optional<std::string> broadcastName;
    };

    TwoModelsPairingFixture() : TwoModelsPairingFixture({"Alpha", std::nullopt}, {"Bravo", std::nullopt}) {}
    TwoModelsPairingFixture(const Naming& alpha, const Naming& bravo) {
        SettingsDefaults::registerInto(*testA.defaults);
        SettingsDefaults::registerInto(*testB.defaults);
        testA.defaults->set(SettingsKey::broadcastDisplayName, alpha.broadcastName.value_or(alpha.hostName));
        testB.defaults->set(SettingsKey::broadcastDisplayName, bravo.broadcastName.value_or(bravo.hostName));
        a = make(testA, "m-alpha", alpha.hostName, clockA);
        b = make(testB, "m-bravo", bravo.hostName, clockB);
    }
    ~TwoModelsPairingFixture() override { shutDown(); }
    // Both models stop, then the queues' threads end; a second call does nothing.
    void shutDown() {
        a.reset();
        b.reset();
        pump();
        live->shutDown();
    }

    std::shared_ptr<PairingViewModel> make(platform::TestEnvironment& test, const std::string& machineID,
                                           const std::string& hostName,
                                           const std::shared_ptr<platform::Clock>& clock) {
        platform::Environment environment = test.environment();
        environment.queues = live;
        environment.clock = clock;
        environment.network = testA.network;
        auto model = PairingViewModel::make(environment, machineID,
                                            {[hostName] { return std::optional<std::string>(hostName); }});
        EXPECT_TRUE(model->sessionManager());
        EXPECT_TRUE(pumpUntil([&] { return model->discovery()->advertisedPort().has_value(); }));
        return model;
    }

    void pump() const { live->drainMainQueue(); }
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds bound = std::chrono::milliseconds(15'000)) {
        return testsupport::waitFor(
            [&] {
                pump();
                return predicate();
            },
            bound);
    }

    static std::optional<PeerStatus> status(const PairingViewModel& model, const std::string& peer) {
        const auto found = model.peerStatuses().find(peer);
        return found == model.peerStatuses().end() ? std::nullopt : std::optional(found->second);
    }
    static bool lists(const PairingViewModel& model, const std::string& peer) {
        for (const PinnedPeer& paired : model.pairedPeers())
            if (paired.machineID == peer)
                return true;
        return false;
    }
    // A browses until it sees B's advertisement, then dials it as the panel's row does; both then show
    // a pending pairing. False when either step does not come within the bound.
    bool startPairing() {
        a->startBrowsing();
        const std::string hash = DiscoveryTXT::serviceInstanceName(b->machineID());
        std::optional<DiscoveredPeer> seen;
        const bool discovered = pumpUntil([&] {
            for (const DiscoveredPeer& peer : a->discoveredPeers())
                if (peer.machineIDHash == hash)
                    seen = peer;
            return seen.has_value();
        });
        if (!discovered)
            return false;
        a->connect(*seen);
        return pumpUntil([&] { return a->pendingPairing() && b->pendingPairing(); });
    }
    // Both sides of the pinned link are input-ready and list each other.
    bool paired() {
        return pumpUntil([&] {
            return status(*a, b->machineID()) == PeerStatus::inputReady &&
                   status(*b, a->machineID()) == PeerStatus::inputReady && lists(*a, b->machineID()) &&
                   lists(*b, a->machineID());
        });
    }
};

}  // namespace ferrovel::modeltest
