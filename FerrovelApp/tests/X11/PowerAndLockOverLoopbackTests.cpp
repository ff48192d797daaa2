// A paired Mac's lock and sleep requests over loopback TLS reach this Mac's screen locker and power
// control, which talk to the stand-in logind on the test's own bus.
#include <gtest/gtest.h>

#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ModelOverLoopback.h"
#include "platform/CoreGraphics/X11/LogindSession.h"
#include "platform/IOKit/SystemPowerControl.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"

namespace ferrovel::modeltest {
namespace {

using testsupport::PrivateBus;
using testsupport::StandInLogind;

TEST_F(ModelOverLoopback, APeersLockAndSleepRequestsReachLogindOnlyWithConsent) {
    auto bus = PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    auto logind = StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    const std::string address = bus->address();
    configureOptions = [address](PairingViewModel::Options& options) {
        options.systemPower = std::make_shared<platform::SystemPowerControl>(address, "");
        options.screenLockEntry = [address] { return platform::logindSessionLocker(address); };
        options.screenLockEntryName = "logind Session.Lock";
        options.isUnitTestHost = true;
    };
    test.defaults->set(SettingsKey::lockSyncAllowIncoming, true);
    test.defaults->set(SettingsKey::sleepSyncAllowIncoming, false);
    makeModel();
    pump();
    EXPECT_TRUE(manager().lockSyncConsent()) << "the setting is on and logind has a session to lock";
    auto& mac = addMac("machine-b", true);
    model->refreshPairedPeers();
    mac.manager->connect("m-model", modelEndpoint(), std::nullopt);
    ASSERT_TRUE(linked(mac));

    // Sleep consent off: the request reaches nothing. The lock request behind it on the same session
    // is carried out after it, so once the screen locked the sleep request had its turn.
    mac.manager->broadcastSleepNow();
    mac.manager->broadcastLockScreen();
    EXPECT_TRUE(pumpUntil([&] { return logind->counts()->lockCalls == 1u; }));
    EXPECT_EQ(logind->counts()->suspendCalls, 0u);

    test.defaults->set(SettingsKey::sleepSyncAllowIncoming, true);
    ASSERT_TRUE(pumpUntil([&] { return manager().sleepSyncConsent(); }));
    mac.manager->broadcastSleepNow();
    EXPECT_TRUE(pumpUntil([&] { return logind->counts()->suspendCalls == 1u; }));
    EXPECT_EQ(logind->counts()->lockCalls, 1u);
}

}  // namespace
}  // namespace ferrovel::modeltest
