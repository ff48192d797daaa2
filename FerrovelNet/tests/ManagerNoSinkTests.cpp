// A manager given no effect sink has nothing to apply a driver's input with: it refuses every control
// claim, so the driving Mac's pointer comes back to it instead of being stranded here.
#include <gtest/gtest.h>

#include "FerrovelNet/tests/ManagerHarness.h"
#include "platform/Log/Logger.h"

using namespace ferrovel;

TEST(ManagerWithoutSink, RefusesAControlClaimAndTheDriverStopsDriving) {
    platform::LogCapture log;
    managertest::ManagerHarness h(true);
    auto& driver = h.a();
    auto& driven = h.b();
    // The driven Mac's manager again, without a sink, on its listener.
    managertest::ManagerStores stores;
    stores.pins = driven.pins;
    stores.tombstones = driven.tombstones;
    driven.manager =
        managertest::makeManager(driven.machineID, h.queues, driven.network, stores, driven.identity);
    std::weak_ptr<PeerSessionManager> weak = driven.manager;
    driven.discovery->stop();
    driven.discovery = PeerDiscovery::make(driven.machineID, "_ferrovel._tcp", driven.network, h.queues,
                                           [] { return std::string("127.0.0.1"); });
    driven.discovery->startAdvertising(
        0, driven.identity.self.identity,
        [weak](std::shared_ptr<platform::Connection> connection, FingerprintProvider fingerprint) {
            if (auto owner = weak.lock())
                owner->accept(std::move(connection), std::move(fingerprint));
            else
                connection->cancel();
        });
    ASSERT_TRUE(h.pumpUntil([&] { return driven.listening(); }));

    driver.manager->connect(driven.machineID, driven.endpoint(), std::nullopt);
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            return driver.statusOf(driven) == PeerStatus::inputReady &&
                   driven.statusOf(driver) == PeerStatus::inputReady;
        },
        std::chrono::milliseconds(15'000)));
    driver.manager->edge(driven.machineID, ControlInput::edgeCross(Point{40, 30}));
    EXPECT_TRUE(
        h.pumpUntil([&] { return log.contains("controlClaim rejected peer=machine-a reason=suspended"); }));
    EXPECT_TRUE(h.pumpUntil([&] { return !driver.manager->isDriving(driven.machineID); }));
    EXPECT_EQ(driven.statusOf(driver), PeerStatus::inputReady) << "never remote";
}
