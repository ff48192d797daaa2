// The transfer notifier end to end: the desktop's notification service on a session bus of the
// test's own, answered by a stand-in, reached through the live notification centre; and the Sharing
// pane's switch asking it for permission.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/SharingPaneModel.h"
#include "FerrovelApp/Transfers/DesktopTransferNotifier.h"
#include "platform/CoreGraphics/X11/FreedesktopNotificationCenter.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/NotificationServerStandIn.h"
#include "testsupport/PrivateBus.h"

using namespace ferrovel;
using testsupport::NotificationServerStandIn;
using testsupport::PrivateBus;

namespace {

// Each test gets a bus, queues and defaults of its own. Skipping in SetUp() keeps the test body
// from running, so the bodies use `bus` without checking it.
struct NotifierOverTheBus : ::testing::Test {
    void SetUp() override {
        if (!bus)
            GTEST_SKIP() << "dbus-daemon is not available";
        defaults->set(SettingsKey::transferNotify, true);
    }
    // The notifier reads the time from `now` through `this`, so a test moves the clock by changing
    // the field. Its work sits on manually driven queues, and tests call run() before they look at
    // results.
    std::shared_ptr<DesktopTransferNotifier> notifier(const std::string& address) {
        return DesktopTransferNotifier::make({std::make_shared<platform::FreedesktopNotificationCenter>(
                                                  address, "", queues.makeQueue("notifications")),
                                              DesktopTransferNotifier::notifySwitch(defaults),
                                              [this] { return now; }, queues.mainQueue()});
    }
    void run() { queues.runUntilIdle(); }

    std::optional<PrivateBus> bus = PrivateBus::start();
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    double now = 50;
};

TEST_F(NotifierOverTheBus, ReceivedFilesAndDragNoticesReachTheServiceAsPlainTextWithTheirSound) {
    NotificationServerStandIn server(bus->address(), true);
    ASSERT_TRUE(server.running());
    const auto transfers = notifier(bus->address());
    // The answer to the request is processed in run(), so isAuthorized() is read only after it.
    transfers->requestAuthorization();
    run();
    ASSERT_TRUE(transfers->isAuthorized());

    transfers->notifyReceived("x", 1);
    transfers->notifyReceived("<b>x</b>", 1);
    transfers->notifyDragNotice("Dragging to Studio.", "7-9");
    // The clock goes from 50 to 53.5 before the repeat, which is still sent, as the fourth
    // notification.
    now += 3.5;
    transfers->notifyDragNotice("Dragging to Studio.", "7-9");  // a silent repeat, replacing the first
    run();
    const auto shown = server.notifications();
    // An ASSERT, because the lines below index up to shown[3].
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].appName, "Ferrovel");
    EXPECT_EQ(shown[0].summary, "File Received");
    EXPECT_EQ(shown[0].body, "x received");
    EXPECT_EQ(shown[0].hints.at("sound-name"), "message-new-instant");
    EXPECT_EQ(shown[0].hints.at("desktop-entry"), "ferrovel") << "the service finds the program by its entry";
    // In the notification protocol -1 leaves the time on screen to the service.
    EXPECT_EQ(shown[0].expireTimeout, -1);
    EXPECT_EQ(shown[1].body, "&lt;b&gt;x&lt;/b&gt; received") << "a peer's name shows as typed";
    EXPECT_EQ(shown[1].replacesID, 0u) << "received files stand side by side";
    EXPECT_EQ(shown[2].summary, "Drag Between Macs");
    EXPECT_EQ(shown[2].replacesID, 0u);
    EXPECT_EQ(shown[3].replacesID, shown[2].answeredID) << "a drag notice replaces the one on screen";
    // The whole map is compared, so a sound-name left beside suppress-sound would fail as well.
    EXPECT_EQ(shown[3].hints,
              (std::map<std::string, std::string>{{"desktop-entry", "ferrovel"}, {"suppress-sound", "true"}}));
}

// The order matters: permission is asked while no service is on the bus, and the refusal has to
// last after one appears. The zero count of information calls shows that posting does not quietly
// ask again.
TEST_F(NotifierOverTheBus, WithoutAServiceNothingIsAllowedOrPosted) {
    const auto transfers = notifier(bus->address());
    transfers->requestAuthorization();
    run();
    EXPECT_FALSE(transfers->isAuthorized());
    NotificationServerStandIn late(bus->address(), true);  // a service that starts afterwards
    ASSERT_TRUE(late.running());
    transfers->notifyReceived("x", 1);
    transfers->notifyDropFailed("x", 1);
    run();
    EXPECT_TRUE(late.notifications().empty()) << "nothing without permission";
    EXPECT_EQ(late.serverInformationCalls(), 0);
}

TEST_F(NotifierOverTheBus, TurningNotifyOnReceiveOnInTheSharingPaneAsksTheService) {
    NotificationServerStandIn server(bus->address(), true);
    ASSERT_TRUE(server.running());
    const auto transfers = notifier(bus->address());
    SharingPaneServices services;
    // The pane gets a bare pointer, so `transfers` is declared before the pane and outlives it.
    services.notifier = transfers.get();
    SharingPaneModel pane(*defaults, std::move(services));
    ASSERT_EQ(pane.notifier(), transfers.get()) << "the installed notifier";

    // Off comes first so that the count is still 0; the step to 1 then belongs to turning it on.
    pane.notifyChanged(false);
    run();
    EXPECT_EQ(server.serverInformationCalls(), 0) << "turning it off asks nothing";
    pane.notifyChanged(true);
    run();
    EXPECT_EQ(server.serverInformationCalls(), 1);
    EXPECT_TRUE(transfers->isAuthorized());
    // The number chooses the wording: with 1 the body names the file ("x received"), with 3 it
    // gives the count and leaves the name out.
    transfers->notifyReceived("a.png", 3);
    run();
    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].body, "3 files received");
}

}  // namespace
