// The model's local link monitor: started once with browsing, its readings published, stopped with
// the model.
#include <gtest/gtest.h>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Network/WiFiNetworkMonitor.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"

using namespace ferrovel;

TEST(ModelWiFiNetworkMonitor, StartsOnceWithBrowsingAndPublishesTheLinkState) {
    platform::TestEnvironment test = platform::makeTestEnvironment(true);
    SettingsDefaults::registerInto(*test.defaults);
    auto wireless = std::make_shared<platform::InMemoryWirelessInfo>(platform::WirelessReading{"wlan0", true, true, "Home"});
    PairingViewModel::Options options;
    options.localizedHostName = [] { return std::optional<std::string>("Studio"); };
    options.wireless = wireless;
    std::shared_ptr<PairingViewModel> model = PairingViewModel::make(test.environment(), "m-model", std::move(options));
    model->startBrowsing();
    test.queues->runUntilIdle();
    const std::shared_ptr<WiFiNetworkMonitor> monitor = model->wifiNetworkMonitor();
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->isStarted());
    EXPECT_EQ(model->localLinkState(), LocalLinkState::attached);
    model->startWiFiNetworkMonitor();
    EXPECT_EQ(model->wifiNetworkMonitor(), monitor);

    // The radio goes off: the next poll sees it, and the state is published once it holds.
    wireless->set(platform::WirelessReading{"wlan0", false, false, std::nullopt});
    test.queues->advance(WiFiNetworkMonitor::pollIntervalNanos);
    test.queues->runUntilIdle();
    EXPECT_EQ(model->localLinkState(), LocalLinkState::attached);
    test.queues->advance(WiFiNetworkMonitor::offLANConfirmNanos);
    test.queues->runUntilIdle();
    EXPECT_EQ(model->localLinkState(), LocalLinkState::wifiOff);

    // Teardown stops it: the radio coming back is read by nobody.
    const int reads = wireless->reads();
    model.reset();
    wireless->set(platform::WirelessReading{"wlan0", true, true, "Home"});
    test.queues->advance(2 * WiFiNetworkMonitor::pollIntervalNanos);
    test.queues->runUntilIdle();
    EXPECT_EQ(wireless->reads(), reads);
}
