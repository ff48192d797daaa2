// The Wi-Fi network monitor over an in-memory wireless reading and a manual path monitor on the
// manual clock.
#include <gtest/gtest.h>

#include "FerrovelApp/Network/WiFiNetworkMonitor.h"
#include "platform/Environment/Environment.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
using platform::InterfaceType;
using platform::NetworkInterface;
using platform::NetworkPath;
using platform::WirelessReading;

namespace {

using ferrovel::nanoseconds::second;

NetworkInterface wlan0() {
    return {"wlan0", 3, InterfaceType::wifi, true, false, true, true};
}
NetworkInterface cable(bool carrier) {
    return {"eth0", 2, InterfaceType::wiredEthernet, true, false, true, carrier};
}

// Joined over Wi-Fi (satisfied), with or without a live cable beside it.
NetworkPath onWiFi(bool withCable = false) {
    NetworkPath path{NetworkPath::Status::satisfied, {wlan0()}};
    if (withCable)
        path.interfaces.push_back(cable(true));
    return path;
}
NetworkPath onCableOnly() {
    return {NetworkPath::Status::satisfied, {cable(true)}};
}
// No usable address anywhere; an unplugged cable and a docker bridge may still be up.
NetworkPath offline(bool unpluggedCable = false) {
    NetworkPath path{NetworkPath::Status::unsatisfied, {}};
    if (unpluggedCable)
        path.interfaces.push_back(cable(false));
    path.interfaces.push_back({"veth9", 9, InterfaceType::wiredEthernet, true, false, false, true});
    return path;
}

const WirelessReading joined{"wlan0", true, true, "Home"};
const WirelessReading radioOff{"wlan0", false, false, std::nullopt};
const WirelessReading notJoined{"wlan0", true, false, std::nullopt};

struct Rig {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<platform::ManualPathMonitor> paths;
    std::shared_ptr<platform::InMemoryWirelessInfo> wireless;
    std::shared_ptr<platform::NotificationCenter> notifications = std::make_shared<platform::NotificationCenter>();
    std::shared_ptr<WiFiNetworkMonitor> monitor;
    std::vector<LocalLinkState> states;
    std::vector<NetworkLinkContext> contexts;

    Rig(NetworkPath path, std::optional<WirelessReading> reading)
        : paths(std::make_shared<platform::ManualPathMonitor>(std::move(path))),
          wireless(std::make_shared<platform::InMemoryWirelessInfo>(std::move(reading))) {
        monitor = WiFiNetworkMonitor::make({test.queues, paths, wireless, notifications});
        monitor->setOnUpdate([this](const NetworkLinkContext& c) { contexts.push_back(c); });
        monitor->setOnLinkStateChange([this](LocalLinkState s) { states.push_back(s); });
    }
    void start() {
        monitor->start();
        test.queues->runUntilIdle();
    }
    // The radio and the path change together, as they do when Wi-Fi is switched.
    void change(const NetworkPath& path, std::optional<WirelessReading> reading) {
        wireless->set(std::move(reading));
        paths->update(path);
        test.queues->runUntilIdle();
    }
    void advance(uint64_t nanos) {
        test.queues->advance(nanos);
        test.queues->runUntilIdle();
    }
};

}  // namespace

TEST(WiFiNetworkMonitor, ReportsLeavingTheLANOnlyOnceItHoldsAndComingBackAtOnce) {
    using S = LocalLinkState;
    struct Step {
        std::optional<NetworkPath> path;                         // none: no change
        std::optional<std::optional<WirelessReading>> reading;  // applied with the path
        uint64_t thenAdvance;                                    // nanoseconds after the change
        std::vector<S> reported;                                 // every report so far
    };
    struct Case {
        const char* name;
        NetworkPath initial;
        std::optional<WirelessReading> initialReading;
        std::vector<Step> steps;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"Wi-Fi off with a cable attached stays attached",
         onWiFi(true),
         joined,
         {{onCableOnly(), radioOff, 10 * second, {}}},
         {}},
        {"Wi-Fi off without a cable: wifiOff after 4 s, then back at once",
         onWiFi(),
         joined,
         {{offline(true), radioOff, 3 * second, {}},
          {std::nullopt, std::nullopt, 1 * second, {S::wifiOff}},
          {onWiFi(), joined, 0, {S::wifiOff, S::attached}}},
         {"net: local link wifiOff — this Mac is OFF the LAN", "net: local link attached — this Mac is back on the LAN"}},
        {"a drop shorter than 4 s is never reported",
         onWiFi(),
         joined,
         {{offline(), notJoined, 2 * second, {}}, {onWiFi(), joined, 10 * second, {}}},
         {}},
        {"from wifiOff to wifiNotJoined at once",
         onWiFi(),
         joined,
         {{offline(), radioOff, 4 * second, {S::wifiOff}},
          {offline(true), notJoined, 0, {S::wifiOff, S::wifiNotJoined}}},
         {"net: local link wifiOff — this Mac is OFF the LAN", "net: local link wifiNotJoined — this Mac is OFF the LAN"}},
        {"a launch off the LAN is reported after the confirmation",
         offline(),
         notJoined,
         {{std::nullopt, std::nullopt, 4 * second - 1, {}}, {std::nullopt, std::nullopt, 1, {S::wifiNotJoined}}},
         {"net: local link wifiNotJoined — this Mac is OFF the LAN"}},
        {"without a Wi-Fi interface always attached",
         onCableOnly(),
         std::nullopt,
         {{offline(true), std::nullopt, 10 * second, {}}, {offline(), std::nullopt, 40 * second, {}}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TraceCapture trace;
        Rig rig(c.initial, c.initialReading);
        rig.start();
        for (const Step& step : c.steps) {
            if (step.path)
                rig.change(*step.path, step.reading.value_or(rig.wireless->current()));
            rig.advance(step.thenAdvance);
            EXPECT_EQ(rig.states, step.reported);
        }
        std::vector<std::string> net;
        for (const std::string& line : trace.lines())
            if (line.rfind("net: ", 0) == 0)
                net.push_back(line);
        EXPECT_EQ(net, c.trace);
    }
}

TEST(WiFiNetworkMonitor, TwoOffSamplesScheduleOneConfirmation) {
    Rig rig(onWiFi(), joined);
    rig.start();
    rig.change(offline(), radioOff);
    rig.advance(2 * second);
    rig.change(offline(true), radioOff);
    // Only the poll remains once the confirmation at 4 s has run.
    rig.advance(2 * second);
    EXPECT_EQ(rig.states, std::vector{LocalLinkState::wifiOff});
    EXPECT_EQ(rig.test.queues->nextDeadlineNanos(), WiFiNetworkMonitor::pollIntervalNanos);
}

TEST(WiFiNetworkMonitor, EverySampleUpdatesTheContextWiFiBeforeEthernet) {
    Rig rig(onWiFi(true), joined);
    rig.start();
    ASSERT_FALSE(rig.contexts.empty());
    EXPECT_EQ(rig.contexts.back(), (NetworkLinkContext{NetworkLinkKind::wifi, "Home"}));
    const size_t afterStart = rig.contexts.size();

    // The 30 s poll samples again, unchanged or not; so does the location notice.
    rig.advance(WiFiNetworkMonitor::pollIntervalNanos);
    EXPECT_EQ(rig.contexts.size(), afterStart + 1);
    rig.wireless->set(WirelessReading{"wlan0", true, true, std::string("Caf\xc3\xa9\xff", 6)});
    rig.notifications->post(WiFiLocationPermissionController::authorizationDidChange);
    rig.test.queues->runUntilIdle();
    EXPECT_EQ(rig.contexts.back(), (NetworkLinkContext{NetworkLinkKind::wifi, "Café\xef\xbf\xbd"}));

    rig.change(onCableOnly(), radioOff);
    EXPECT_EQ(rig.contexts.back(), (NetworkLinkContext{NetworkLinkKind::ethernet, std::nullopt}));
    rig.change(offline(true), radioOff);
    EXPECT_EQ(rig.contexts.back(), NetworkLinkContext::unknown());
    rig.change({NetworkPath::Status::satisfied, {{"tun0", 7, InterfaceType::other, true, false, false, true}}},
               std::nullopt);
    EXPECT_EQ(rig.contexts.back(), (NetworkLinkContext{NetworkLinkKind::other, std::nullopt}));
}

TEST(WiFiNetworkMonitor, StartsOnceAndStopsEveryTrigger) {
    Rig rig(onWiFi(), joined);
    rig.start();
    const int reads = rig.wireless->reads();
    rig.monitor->start();
    rig.test.queues->runUntilIdle();
    EXPECT_EQ(rig.wireless->reads(), reads);
    EXPECT_EQ(rig.notifications->observerCount(), 1u);

    // Leaving the LAN, then stopping before the confirmation: nothing more is heard.
    rig.change(offline(), radioOff);
    const size_t contexts = rig.contexts.size();
    rig.monitor->stop();
    EXPECT_TRUE(rig.paths->isCancelled());
    EXPECT_EQ(rig.notifications->observerCount(), 0u);
    rig.notifications->post(WiFiLocationPermissionController::authorizationDidChange);
    rig.advance(2 * WiFiNetworkMonitor::pollIntervalNanos);
    EXPECT_EQ(rig.contexts.size(), contexts);
    EXPECT_TRUE(rig.states.empty());
    EXPECT_EQ(rig.test.queues->nextDeadlineNanos(), std::nullopt);
}
