#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/CoreGraphics/X11/LogindWakeWatcher.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/TestServerProcess.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Log/Logger.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using ferrovel::testsupport::PrivateBus;
using ferrovel::testsupport::StandInLogind;
using ferrovel::testsupport::waitFor;
using ferrovel::x11test::TestServerProcess;
using ferrovel::x11test::XvfbDisplay;

namespace {

// Counts the workspace notices of each name a system posts.
struct WakeCounter {
    // Atomic, so the test can poll the tallies through waitFor whichever thread runs the
    // observers.
    std::atomic<int> screens{0}, machine{0};
    std::vector<uint64_t> tokens;
    NotificationCenter* center;
    explicit WakeCounter(NotificationCenter& c) : center(&c) {
        // Both observers capture this, so a counter has to stay at its address for as long as they
        // are registered.
        tokens.push_back(
            c.addObserver(WorkspaceNotification::screensDidWake, [this](const std::string&) { ++screens; }));
        tokens.push_back(
            c.addObserver(WorkspaceNotification::didWake, [this](const std::string&) { ++machine; }));
    }
    // Uses the center once more, so the counter must go before the system that owns it; the tests
    // get this by declaring it after the system.
    ~WakeCounter() {
        for (auto token : tokens)
            center->removeObserver(token);
    }
};

// Empty both when Xvfb is missing and when start() yields no server, so callers have one case to
// test.
std::optional<XvfbDisplay> server() {
    return XvfbDisplay::available() ? XvfbDisplay::start() : std::nullopt;
}

TEST(X11Wake, TheScreenSaverEndingPostsScreensDidWakeOnce) {
    auto display = server();
    if (!display)
        GTEST_SKIP() << "Xvfb is not available";
    auto system = X11EventSystem::open({display->name(), nullptr});
    ASSERT_TRUE(system);
    WakeCounter wakes(system->workspaceNotificationCenter());
    xcb_connection_t* c = xcb_connect(display->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);

    // Turning on says nothing; turning off again is the screens waking.
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
    // The server handles one client's requests in order, so a reply to this harmless query shows
    // that the force request before it has been carried out. Without it the request could still
    // sit in xcb's output buffer.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_TRUE(system->sync());
    EXPECT_EQ(wakes.screens.load(), 0);
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_TRUE(waitFor([&] { return wakes.screens.load() == 1; }));
    // A reset while the saver is off wakes nothing.
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_TRUE(system->sync());
    // Still one: this catches a late duplicate from the first reset as well as a notice from the
    // second.
    EXPECT_EQ(wakes.screens.load(), 1);
    EXPECT_EQ(wakes.machine.load(), 0);
    xcb_disconnect(c);
}

// Takes one of two branches by what the server offers: DPMS levels where it is capable of them,
// otherwise the screen saver's state.
TEST(X11DisplaySleep, AnswersFromDpmsElseFromTheScreenSaver) {
    auto display = server();
    if (!display)
        GTEST_SKIP() << "Xvfb is not available";
    auto system = X11EventSystem::open({display->name(), nullptr});
    ASSERT_TRUE(system);
    const auto displays = system->activeDisplayList();
    ASSERT_FALSE(displays.empty());
    const uint32_t main = displays.front();
    EXPECT_FALSE(system->displayIsAsleep(main));
    EXPECT_FALSE(system->displayIsAsleep(0xFFFF)) << "an unknown display";
    xcb_connection_t* c = xcb_connect(display->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const auto* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
    // Presence is tested before the request is sent, because xcb shuts down a connection that uses
    // an extension the server lacks. The extension data belongs to xcb and is not freed; the reply
    // is ours.
    auto* capable = dpms && dpms->present ? xcb_dpms_capable_reply(c, xcb_dpms_capable(c), nullptr) : nullptr;
    const bool hasDpms = capable && capable->capable;
    std::free(capable);
    if (hasDpms) {
        // DPMS has to be enabled first, as the server refuses to force a level while it is
        // disabled.
        std::free(xcb_request_check(c, xcb_dpms_enable_checked(c)));
        // Standby, suspend and off must all read as asleep; only the on level, forced after the
        // loop, reads as awake.
        for (uint16_t level :
             {XCB_DPMS_DPMS_MODE_STANDBY, XCB_DPMS_DPMS_MODE_SUSPEND, XCB_DPMS_DPMS_MODE_OFF}) {
            // Checking the request waits for the server's answer, so the level is in force when
            // the system is asked on the next line.
            std::free(xcb_request_check(c, xcb_dpms_force_level_checked(c, level)));
            EXPECT_TRUE(system->displayIsAsleep(main)) << "DPMS level " << level;
        }
        std::free(xcb_request_check(c, xcb_dpms_force_level_checked(c, XCB_DPMS_DPMS_MODE_ON)));
        EXPECT_FALSE(system->displayIsAsleep(main));
    } else {
        xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        EXPECT_TRUE(system->displayIsAsleep(main));
        xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        EXPECT_FALSE(system->displayIsAsleep(main));
    }
    xcb_disconnect(c);
}

TEST(X11Wake, LogindsEndOfSleepPostsDidWakeAndNobodyElseCanFakeIt) {
    auto display = server();
    auto bus = PrivateBus::start();
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    auto logind = StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    auto system = X11EventSystem::open({display->name(), nullptr, bus->address()});
    ASSERT_TRUE(system);
    WakeCounter wakes(system->workspaceNotificationCenter());

    ASSERT_TRUE(logind->impostorPrepareForSleep(false));  // not logind: ignored
    ASSERT_TRUE(logind->prepareForSleep(true));           // going to sleep: no wake
    ASSERT_TRUE(logind->prepareForSleep(false));
    ASSERT_TRUE(waitFor([&] { return wakes.machine.load() >= 1; }));
    // Signals from one bus arrive in the order it handled them, so a second wake counts to two
    // only if the impostor's and the going-to-sleep signal counted for nothing.
    ASSERT_TRUE(logind->prepareForSleep(false));
    // Waiting for two or more lets the wait end on an overcount too, so the next line reports the
    // number itself instead of a timeout.
    ASSERT_TRUE(waitFor([&] { return wakes.machine.load() >= 2; }));
    EXPECT_EQ(wakes.machine.load(), 2);
    EXPECT_EQ(wakes.screens.load(), 0);

    // The bus going away ends the watching quietly; the system goes on and stops cleanly.
    bus->daemon->stop();
    EXPECT_TRUE(system->sync());
}

// A snapshot of the process's threads taken right after the watcher starts must already tell its
// reader by name, with no wait: a thread that named itself only once it first ran would show under
// the process's name until the scheduler got to it.
TEST(X11Wake, TheWatchersThreadIsNamedOnceItStartsAndGoneOnceItStops) {
    auto bus = PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    auto logind = StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    const std::vector<std::string> before = ferrovel::testsupport::threadNames();
    auto watcher = LogindWakeWatcher::start(bus->address(), [] {});
    ASSERT_TRUE(watcher);
    std::vector<std::string> expected = before;
    // Whole lists are compared, so the name goes in at its sorted place, which relies on
    // threadNames() returning sorted names. At 15 characters it just fits Linux's limit of 16
    // bytes with the terminator.
    expected.insert(std::upper_bound(expected.begin(), expected.end(), "ferrovel.logind"), "ferrovel.logind");
    EXPECT_EQ(ferrovel::testsupport::threadNames(), expected);
    watcher.reset();
    // Compared without waiting, so destroying the watcher must have ended its thread by the time
    // reset() returns.
    EXPECT_EQ(ferrovel::testsupport::threadNames(), before);
}

TEST(X11Wake, WithoutABusThereAreNoWakeNoticesAndNothingIsSaid) {
    auto display = server();
    if (!display)
        GTEST_SKIP() << "Xvfb is not available";
    // Capturing starts before the system is opened, so that anything logged while it looks for the
    // bus is caught.
    LogCapture log;
    auto system = X11EventSystem::open({display->name(), nullptr, "unix:path=/nonexistent/ferrovel-bus"});
    ASSERT_TRUE(system);
    // The system opens without a bus, while the watcher on its own reports the same failure as a
    // null pointer.
    EXPECT_EQ(LogindWakeWatcher::start("unix:path=/nonexistent/ferrovel-bus", [] {}), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
