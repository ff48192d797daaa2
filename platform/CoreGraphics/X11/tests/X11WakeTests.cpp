#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <unistd.h>
#include <atomic>
#include <thread>

#include "platform/CoreGraphics/X11/LogindWakeWatcher.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/TestServerProcess.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Log/Logger.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using ferrovel::testsupport::PrivateBus;
using ferrovel::testsupport::waitFor;
using ferrovel::x11test::TestServerProcess;
using ferrovel::x11test::XvfbDisplay;

namespace {

// Counts the workspace notices of each name a system posts.
struct WakeCounter {
    std::atomic<int> screens{0}, machine{0};
    std::vector<uint64_t> tokens;
    NotificationCenter* center;
    explicit WakeCounter(NotificationCenter& c) : center(&c) {
        tokens.push_back(
            c.addObserver(WorkspaceNotification::screensDidWake, [this](const std::string&) { ++screens; }));
        tokens.push_back(
            c.addObserver(WorkspaceNotification::didWake, [this](const std::string&) { ++machine; }));
    }
    ~WakeCounter() {
        for (auto token : tokens)
            center->removeObserver(token);
    }
};

// A client of the bus that sends PrepareForSleep as logind does, under whatever name it holds.
struct SleepAnnouncer {
    DBusConnection* connection = nullptr;
    SleepAnnouncer(const std::string& address, bool takeLogindsName) {
        DBusError error;
        dbus_error_init(&error);
        connection = dbus_connection_open_private(address.c_str(), &error);
        if (!connection || !dbus_bus_register(connection, &error)) {
            dbus_error_free(&error);
            return;
        }
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        if (takeLogindsName &&
            dbus_bus_request_name(connection, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            dbus_error_free(&error);
    }
    ~SleepAnnouncer() {
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }
    // Sends the signal, then waits for the bus to have handled it: a blocking call after it.
    void announce(bool sleeping) {
        DBusMessage* signal = dbus_message_new_signal("/org/freedesktop/login1",
                                                      "org.freedesktop.login1.Manager", "PrepareForSleep");
        dbus_bool_t value = sleeping ? TRUE : FALSE;
        dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
        dbus_connection_send(connection, signal, nullptr);
        dbus_message_unref(signal);
        DBusError error;
        dbus_error_init(&error);
        dbus_bus_name_has_owner(connection, "org.freedesktop.DBus", &error);
        dbus_error_free(&error);
    }
};

// logind as far as the session-lock probe asks: owns logind's name and answers the LockedHint of the
// caller's session with the Boolean it is given, on a thread of its own.
struct LockedHintServer {
    DBusConnection* connection = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
    LockedHintServer(const std::string& address, bool locked) {
        DBusError error;
        dbus_error_init(&error);
        connection = dbus_connection_open_private(address.c_str(), &error);
        if (!connection || !dbus_bus_register(connection, &error) ||
            dbus_bus_request_name(connection, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&error);
            return;
        }
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        thread = std::thread([this, locked] {
            while (!stopping && dbus_connection_read_write(connection, 20)) {
                while (DBusMessage* message = dbus_connection_pop_message(connection)) {
                    if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get") &&
                        dbus_message_has_path(message, "/org/freedesktop/login1/session/auto"))
                        answer(message, locked);
                    dbus_message_unref(message);
                }
            }
        });
    }
    ~LockedHintServer() {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }
    void answer(DBusMessage* call, bool locked) {
        DBusMessage* reply = dbus_message_new_method_return(call);
        DBusMessageIter top, variant;
        dbus_message_iter_init_append(reply, &top);
        dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
        dbus_bool_t value = locked ? TRUE : FALSE;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
        dbus_message_iter_close_container(&top, &variant);
        dbus_connection_send(connection, reply, nullptr);
        dbus_connection_flush(connection);
        dbus_message_unref(reply);
    }
};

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
    EXPECT_EQ(wakes.screens.load(), 1);
    EXPECT_EQ(wakes.machine.load(), 0);
    xcb_disconnect(c);
}

TEST(X11Wake, LogindsEndOfSleepPostsDidWakeAndNobodyElseCanFakeIt) {
    auto display = server();
    auto bus = PrivateBus::start();
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    auto system = X11EventSystem::open({display->name(), nullptr, bus->address()});
    ASSERT_TRUE(system);
    WakeCounter wakes(system->workspaceNotificationCenter());

    SleepAnnouncer impostor(bus->address(), false);
    SleepAnnouncer logind(bus->address(), true);
    ASSERT_TRUE(impostor.connection && logind.connection);
    impostor.announce(false);  // not logind: ignored
    logind.announce(true);     // going to sleep: nothing yet
    logind.announce(false);
    ASSERT_TRUE(waitFor([&] { return wakes.machine.load() >= 1; }));
    // Signals from one bus arrive in the order it handled them, so a second wake counts to two
    // only if the impostor's and the going-to-sleep signal counted for nothing.
    logind.announce(false);
    ASSERT_TRUE(waitFor([&] { return wakes.machine.load() >= 2; }));
    EXPECT_EQ(wakes.machine.load(), 2);
    EXPECT_EQ(wakes.screens.load(), 0);

    // The bus going away ends the watching quietly; the system goes on and stops cleanly.
    bus->daemon->stop();
    EXPECT_TRUE(system->sync());
}

TEST(X11SessionLock, AsksLogindForTheSessionsLockedHint) {
    auto display = server();
    auto bus = PrivateBus::start();
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    auto system = X11EventSystem::open({display->name(), nullptr, bus->address()});
    ASSERT_TRUE(system);
    EXPECT_EQ(system->isSessionScreenLocked(), std::nullopt) << "no logind on the bus";
    for (bool locked : {true, false}) {
        LockedHintServer logind(bus->address(), locked);
        ASSERT_TRUE(logind.thread.joinable());
        EXPECT_EQ(system->isSessionScreenLocked(), std::optional(locked));
    }
    auto busless = X11EventSystem::open({display->name(), nullptr, ""});
    ASSERT_TRUE(busless);
    EXPECT_EQ(busless->isSessionScreenLocked(), std::nullopt);
}

TEST(X11Wake, WithoutABusThereAreNoWakeNoticesAndNothingIsSaid) {
    auto display = server();
    if (!display)
        GTEST_SKIP() << "Xvfb is not available";
    LogCapture log;
    auto system = X11EventSystem::open({display->name(), nullptr, "unix:path=/nonexistent/ferrovel-bus"});
    ASSERT_TRUE(system);
    EXPECT_EQ(LogindWakeWatcher::start("unix:path=/nonexistent/ferrovel-bus", [] {}), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
