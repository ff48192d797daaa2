// The permission checks of the running program: the X server's input through the event system, the
// mDNS daemon of the directory, the Wi-Fi network's name, and no X server at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Ferrovel/LivePermissions.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/WirelessInfo.h"

namespace ferrovel {
namespace {

class LivePermissionChecks : public ::testing::Test {
protected:
    LivePermissionServices services(bool desktopInput) {
        return {defaults, events,    queues.mainQueue(), activation, nullptr,
                {},       directory, desktopInput,       wireless,   queues.makeQueue("wifi")};
    }

    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::SimulatedEventSystem> events = platform::SimulatedEventSystem::make();
    std::shared_ptr<platform::ManualAppActivation> activation =
        std::make_shared<platform::ManualAppActivation>();
    std::shared_ptr<platform::InProcessServiceDirectory> directory =
        std::make_shared<platform::InProcessServiceDirectory>();
    std::shared_ptr<platform::InMemoryWirelessInfo> wireless =
        std::make_shared<platform::InMemoryWirelessInfo>(
            platform::WirelessReading{"wlan0", true, true, std::string("Home")});
};

TEST_F(LivePermissionChecks, ReadTheEventSystemTheDaemonAndTheWifi) {
    const auto checks = livePermissionChecks(services(true), [] { return false; });
    EXPECT_TRUE(checks.accessibilityGranted());
    EXPECT_TRUE(checks.inputMonitoringGranted());
    ASSERT_TRUE(checks.mdnsDaemonRunning);
    EXPECT_TRUE(checks.mdnsDaemonRunning());
    directory->setDaemonRunning(false);
    EXPECT_FALSE(checks.mdnsDaemonRunning());
    ASSERT_TRUE(checks.wifiName);
    checks.wifiName->read({});
    queues.runUntilIdle();
    EXPECT_EQ(checks.wifiName->status(), LocationPermissionStatus::granted);

    // Without a reading to make, there is no Wi-Fi check.
    LivePermissionServices noWifi = services(true);
    noWifi.wireless = nullptr;
    EXPECT_FALSE(livePermissionChecks(noWifi, nullptr).wifiName);
}

// The program's input falls back on a stand-in when the X server lacks XTEST or XInput 2.2; the
// stand-in's own answers would say all is there, so the rows read both as missing.
TEST_F(LivePermissionChecks, AStandInEventSystemAnswersForNoXServer) {
    const auto checks = livePermissionChecks(services(false), nullptr);
    EXPECT_FALSE(checks.accessibilityGranted());
    EXPECT_FALSE(checks.inputMonitoringGranted());
    EXPECT_TRUE(events->accessibilityTrusted(false)) << "the stand-in itself is unchanged";

    auto model = livePermissionModels(services(false))(nullptr);
    EXPECT_FALSE(model->permission().canAdvancePermissions());
    EXPECT_FALSE(model->permission().nothingToGrant());
}

}  // namespace
}  // namespace ferrovel
