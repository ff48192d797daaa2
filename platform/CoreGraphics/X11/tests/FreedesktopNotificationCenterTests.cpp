// Notifications through the desktop's notification service on a session bus of the test's own,
// answered by a stand-in that owns the service's name and watched on the bus by dbus-monitor.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/CoreGraphics/X11/FreedesktopNotificationCenter.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/LineProcess.h"
#include "testsupport/NotificationServerStandIn.h"
#include "testsupport/PrivateBus.h"

using namespace ferrovel::platform;
using ferrovel::testsupport::LineProcess;
using ferrovel::testsupport::NotificationServerStandIn;
using ferrovel::testsupport::PrivateBus;

namespace {

struct NotificationBus : ::testing::Test {
    void SetUp() override {
        if (!bus)
            GTEST_SKIP() << "dbus-daemon is not available";
    }
    std::unique_ptr<FreedesktopNotificationCenter> center(const std::string& address) {
        return std::make_unique<FreedesktopNotificationCenter>(address, "file:///opt/ferrovel/ferrovel.svg",
                                                               queues.makeQueue("notifications"));
    }
    // The centre's answer to a permission request, once its queue ran.
    std::optional<bool> authorize(FreedesktopNotificationCenter& centre) {
        std::optional<bool> answer;
        centre.requestAuthorization({true, true, false}, [&](bool granted, auto error) {
            EXPECT_FALSE(error) << "no service is a refusal, not an error";
            answer = granted;
        });
        queues.runUntilIdle();
        return answer;
    }
    std::optional<std::optional<NotificationError>> post(FreedesktopNotificationCenter& centre,
                                                         NotificationRequest request) {
        std::optional<std::optional<NotificationError>> answer;
        centre.add(std::move(request), [&](auto error) { answer = error; });
        queues.runUntilIdle();
        return answer;
    }

    // Whether the centre answered that it took the request.
    static bool accepted(const std::optional<std::optional<NotificationError>>& answer) {
        return answer && !*answer;
    }

    std::optional<PrivateBus> bus = PrivateBus::start();
    ManualDispatchQueueFactory queues;
};

TEST_F(NotificationBus, ARunningServiceIsConsentAndNoServiceOrBusIsRefusal) {
    EXPECT_EQ(authorize(*center(bus->address())), false) << "nobody owns the name yet";
    EXPECT_EQ(authorize(*center("")), false);
    EXPECT_EQ(authorize(*center("unix:path=/nonexistent/ferrovel-bus")), false);

    NotificationServerStandIn server(bus->address(), true);
    ASSERT_TRUE(server.running());
    const auto centre = center(bus->address());
    EXPECT_EQ(authorize(*centre), true);
    EXPECT_EQ(server.serverInformationCalls(), 1);
    EXPECT_TRUE(server.notifications().empty()) << "asking shows nothing";
}

TEST_F(NotificationBus, ANotificationCarriesItsTextsSoundAndTheServicesExpiryAsTheBusSeesIt) {
    NotificationServerStandIn server(bus->address(), true);
    ASSERT_TRUE(server.running());
    // Everything the bus routes to the service, as an outside tool prints it.
    auto monitor =
        LineProcess::start("/usr/bin/dbus-monitor",
                           {"dbus-monitor", "--address", bus->address(),
                            "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
                           {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->waitForLine(
        [](const std::string& line) { return line.find("NameLost") != std::string::npos; }, 0))
        << "the monitor is watching\n"
        << monitor->tail();

    const auto centre = center(bus->address());
    EXPECT_TRUE(accepted(post(*centre, {"A-1", "File Received", "x received", NotificationSound::standard})));
    EXPECT_TRUE(accepted(
        post(*centre, {"A-2", "File Received", "<b>x</b> & co received", NotificationSound::standard})));
    EXPECT_TRUE(accepted(post(*centre, {"A-3", "Drag Between Macs", "Again.", NotificationSound::none})));

    const auto shown = server.notifications();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].appName, "Ferrovel");
    EXPECT_EQ(shown[0].icon, "file:///opt/ferrovel/ferrovel.svg")
        << "the program's icon, as the tray shows it";
    EXPECT_EQ(shown[0].summary, "File Received");
    EXPECT_EQ(shown[0].body, "x received");
    EXPECT_EQ(shown[0].expireTimeout, -1);
    EXPECT_EQ(shown[0].replacesID, 0u);
    EXPECT_EQ(shown[0].hints, (std::map<std::string, std::string>{{"desktop-entry", "ferrovel"},
                                                                   {"sound-name", "message-new-instant"}}));
    EXPECT_EQ(shown[1].body, "&lt;b&gt;x&lt;/b&gt; &amp; co received")
        << "a service that reads markup shows it as typed";
    EXPECT_EQ(shown[2].hints,
              (std::map<std::string, std::string>{{"desktop-entry", "ferrovel"}, {"suppress-sound", "true"}}));

    const auto seen = monitor->waitForLine(
        [](const std::string& line) {
            return line.find("&lt;b&gt;x&lt;/b&gt; &amp; co received") != std::string::npos;
        },
        0);
    EXPECT_TRUE(seen) << monitor->tail(40);
    const auto sound = monitor->waitForLine(
        [](const std::string& line) { return line.find("\"message-new-instant\"") != std::string::npos; }, 0);
    EXPECT_TRUE(sound) << monitor->tail(40);
}

TEST_F(NotificationBus, PlainTextGoesAsTypedToAServiceThatReadsNoMarkupAndBrokenTextNeverLeaves) {
    NotificationServerStandIn server(bus->address(), false);
    ASSERT_TRUE(server.running());
    const auto centre = center(bus->address());
    EXPECT_TRUE(
        accepted(post(*centre, {"A-1", "File Received", "<b>x</b> received", NotificationSound::standard})));
    const auto broken =
        post(*centre, {"A-2", "File Received", "\xC3( received", NotificationSound::standard});
    ASSERT_TRUE(broken);
    EXPECT_TRUE(*broken) << "not UTF-8: refused with an error";
    const auto shown = server.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "<b>x</b> received");
}

TEST_F(NotificationBus, ARequestUnderAnIdentifierReplacesTheLastOneOnScreenAndOthersStandBesideIt) {
    NotificationServerStandIn server(bus->address(), true);
    ASSERT_TRUE(server.running());
    const auto centre = center(bus->address());
    post(*centre, {"app.ferrovel.drag-notice", "Drag Between Macs", "One.", NotificationSound::standard});
    post(*centre, {"B", "File Received", "x received", NotificationSound::standard});
    post(*centre, {"app.ferrovel.drag-notice", "Drag Between Macs", "Two.", NotificationSound::standard});
    post(*centre, {"C", "File Received", "y received", NotificationSound::standard});
    const auto shown = server.notifications();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].replacesID, 0u);
    EXPECT_EQ(shown[1].replacesID, 0u);
    EXPECT_EQ(shown[2].replacesID, shown[0].answeredID) << "the drag notice on screen is replaced";
    EXPECT_EQ(shown[3].replacesID, 0u);
    EXPECT_NE(shown[1].answeredID, shown[3].answeredID);

    // Without a service nothing is shown and the caller hears why.
    NotificationRequest request{"D", "File Received", "z received", NotificationSound::standard};
    const auto lonely = post(*center("unix:path=/nonexistent/ferrovel-bus"), request);
    ASSERT_TRUE(lonely);
    EXPECT_TRUE(*lonely);
}

}  // namespace
