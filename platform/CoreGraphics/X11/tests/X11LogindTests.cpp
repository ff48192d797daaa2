// What this code base asks of logind and the screen saver service, against the stand-in on the
// test's own buses: the sleep notices and the delay inhibitor, the session's lock and switches, the
// screen lock, and the power control's inhibitions.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/CoreGraphics/X11/LogindSession.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/IOKit/SystemPowerControl.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using ferrovel::testsupport::PrivateBus;
using ferrovel::testsupport::StandInLogind;
using ferrovel::testsupport::waitFor;
using ferrovel::x11test::XvfbDisplay;

namespace {

// Empty both when Xvfb is not installed and when it is but gives no display, so the callers skip
// in either case.
std::optional<XvfbDisplay> logindTestServer() {
    return XvfbDisplay::available() ? XvfbDisplay::start() : std::nullopt;
}

// Records every notice of the session and of sleep a system posts, in order.
struct NoticeJournal {
    // Guards names, which the observers append to while the test reads it. The hook and the tokens
    // are not under it: they are set up before any notice is provoked.
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<uint64_t> tokens;
    // Borrowed: the destructor calls into it, so the center has to outlive the journal.
    NotificationCenter* center;
    // Optional hook, run inside the observer itself. Set it before provoking a notice, since
    // nothing synchronizes the assignment with a post.
    std::function<void(const std::string&)> onNotice;
    explicit NoticeJournal(NotificationCenter& c) : center(&c) {
        for (const char* name :
             {WorkspaceNotification::willSleep, WorkspaceNotification::didWake,
              WorkspaceNotification::screenIsLocked, WorkspaceNotification::screenIsUnlocked,
              WorkspaceNotification::sessionDidResignActive, WorkspaceNotification::sessionDidBecomeActive})
            tokens.push_back(c.addObserver(name, [this](const std::string& posted) {
                // The hook runs before the name is recorded and outside the lock. Once size() has
                // grown, the hook's work for that notice is finished, and a hook may itself call
                // snapshot() without deadlocking.
                if (onNotice)
                    onNotice(posted);
                std::lock_guard lock(mutex);
                names.push_back(posted);
            }));
    }
    // The observers capture this, so each must be gone before the members they write to are
    // destroyed.
    ~NoticeJournal() {
        for (auto token : tokens)
            center->removeObserver(token);
    }
    // Returns a copy, so the caller can compare it while further notices arrive.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return names;
    }
    size_t size() { return snapshot().size(); }
};

// One sleep cycle seen from logind's side: the count of delay inhibitors should go 1, 0, 1 and end
// at 0 when the system is destroyed.
TEST(X11Sleep, HoldsADelayInhibitorThatWillSleepsObserversRunUnder) {
    auto display = logindTestServer();
    auto bus = PrivateBus::start();
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    auto logind = StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    auto system = X11EventSystem::open({display->name(), nullptr, bus->address()});
    ASSERT_TRUE(system);
    ASSERT_TRUE(waitFor([&] { return logind->inhibitorCount("delay") == 1; }));
    const auto held = logind->inhibitors();
    ASSERT_TRUE(held && held->size() == 1);
    EXPECT_EQ(held->front().what, "sleep");
    EXPECT_EQ(held->front().who, "Ferrovel");
    EXPECT_EQ(held->front().why, "tell paired machines first");

    // The will-sleep observers run while the inhibitor still holds the sleep back.
    auto journalBox = std::make_unique<NoticeJournal>(system->workspaceNotificationCenter());
    NoticeJournal& journal = *journalBox;
    // Starts at -1 so that an observer that never ran is told apart from one that ran with no
    // inhibitor held (0). Atomic because the observer need not run on the test's thread.
    std::atomic<int> heldDuringWillSleep{-1};
    journal.onNotice = [&](const std::string& name) {
        if (name == WorkspaceNotification::willSleep)
            heldDuringWillSleep = static_cast<int>(logind->inhibitorCount("delay"));
    };
    ASSERT_TRUE(logind->prepareForSleep(true));
    // A size of 1 means the hook has already stored its count, so the next line reads a settled
    // value.
    ASSERT_TRUE(waitFor([&] { return journal.size() == 1; }));
    EXPECT_EQ(heldDuringWillSleep.load(), 1);
    EXPECT_TRUE(waitFor([&] { return logind->inhibitorCount("delay") == 0; })) << "let go once they ran";
    ASSERT_TRUE(logind->prepareForSleep(false));
    EXPECT_TRUE(waitFor([&] { return logind->inhibitorCount("delay") == 1; })) << "taken again on wake";
    ASSERT_TRUE(waitFor([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"willSleep", "didWake"}));

    journalBox.reset();  // before the center it observes
    system.reset();
    EXPECT_TRUE(waitFor([&] { return logind->inhibitorCount("delay") == 0; })) << "let go when stopped";
}

// Nine calls, five notices. The lock arrives as a signal and then as the hint, the unlock as the
// hint and then as the signal; each pair must yield one notice, whichever comes first.
TEST(X11Session, PostsTheSessionsLockAndSwitchesOnceEach) {
    auto display = logindTestServer();
    auto bus = PrivateBus::start();
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    auto logind = StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    auto system = X11EventSystem::open({display->name(), nullptr, bus->address()});
    ASSERT_TRUE(system);
    // Declared after the system, so it is destroyed first and its observers are removed from a
    // living center.
    NoticeJournal journal(system->workspaceNotificationCenter());

    ASSERT_TRUE(logind->impostorLock(true));  // not logind: ignored
    ASSERT_TRUE(logind->lockSignal(true));
    ASSERT_TRUE(logind->setLockedHint(true));  // the locker confirming: the same lock, told once
    ASSERT_TRUE(logind->setActive(false));
    ASSERT_TRUE(logind->setActive(true));
    ASSERT_TRUE(logind->setLockedHint(false));
    ASSERT_TRUE(logind->lockSignal(false));
    // The session is unlocked by now, so heeding this one would add a second screenIsLocked just
    // before the closing resign notice and break the comparison.
    ASSERT_TRUE(logind->impostorLock(true));
    ASSERT_TRUE(logind->setActive(false));  // a last notice: everything before it has been read
    const std::vector<std::string> expected{"com.apple.screenIsLocked", "sessionDidResignActive",
                                            "sessionDidBecomeActive", "com.apple.screenIsUnlocked",
                                            "sessionDidResignActive"};
    // At least, not exactly, the expected number: a surplus notice then shows up in the comparison
    // below with its name, instead of as a bare timeout.
    EXPECT_TRUE(waitFor([&] { return journal.size() >= expected.size(); }));
    EXPECT_EQ(journal.snapshot(), expected);
}

// The answer has three values: locked, unlocked, and unknown when there is no one to ask or no
// session to ask about.
TEST(X11SessionLock, AsksLogindForTheSessionsLockedHint) {
    auto display = logindTestServer();
    auto bus = PrivateBus::start();
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    // Opened before any logind is on the bus. The same object must answer once one appears, so the
    // hint cannot be settled at opening.
    auto system = X11EventSystem::open({display->name(), nullptr, bus->address()});
    ASSERT_TRUE(system);
    EXPECT_EQ(system->isSessionScreenLocked(), std::nullopt) << "no logind on the bus";
    {
        auto logind = StandInLogind::start(bus->address());
        ASSERT_TRUE(logind);
        for (bool locked : {true, false}) {
            ASSERT_TRUE(logind->setLockedHint(locked));
            // Compared as an optional, so that an unknown answer cannot pass for unlocked in the
            // false round.
            EXPECT_EQ(system->isSessionScreenLocked(), std::optional(locked));
        }
    }
    auto sessionless = StandInLogind::start(bus->address(), {}, false);
    ASSERT_TRUE(sessionless);
    EXPECT_EQ(system->isSessionScreenLocked(), std::nullopt) << "no session for this process";
    auto busless = X11EventSystem::open({display->name(), nullptr, ""});
    ASSERT_TRUE(busless);
    EXPECT_EQ(busless->isSessionScreenLocked(), std::nullopt);
}

// The locker is a callable that is empty when no session can be locked, so a caller tests it
// before calling. A call returns 0 or an error number.
TEST(X11SessionLock, LocksThroughLogindOncePerRequestAndOnlyWithASession) {
    auto bus = PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    EXPECT_FALSE(logindSessionLocker(bus->address())) << "no logind on the bus";
    {
        auto logind = StandInLogind::start(bus->address());
        ASSERT_TRUE(logind);
        auto lock = logindSessionLocker(bus->address());
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock(), 0);
        EXPECT_EQ(logind->counts()->lockCalls, 1u);
        EXPECT_EQ(lock(), 0);
        // The session was already asked to lock, yet the second request goes out too: the locker
        // does not remember or merge requests.
        EXPECT_EQ(logind->counts()->lockCalls, 2u);
        // The locker outlives the service here; it must report the failure, not keep returning its
        // earlier success.
        logind->stop();
        EXPECT_NE(lock(), 0) << "logind gone: the D-Bus error's errno";
    }
    auto sessionless = StandInLogind::start(bus->address(), {}, false);
    ASSERT_TRUE(sessionless);
    EXPECT_FALSE(logindSessionLocker(bus->address()));
    // Looking for a session must not lock anything by itself.
    EXPECT_EQ(sessionless->counts()->lockCalls, 0u);
}

// The two assertions travel separately: system sleep is a logind inhibitor on the system bus,
// display sleep a screen saver inhibition on the session bus.
TEST(SystemPowerControl, HoldsLogindAndScreenSaverInhibitionsUntilReleased) {
    auto systemBus = PrivateBus::start();
    auto sessionBus = PrivateBus::start();
    if (!systemBus || !sessionBus)
        GTEST_SKIP() << "dbus-daemon is not available";
    {
        // Both buses are up, but nobody on them offers the services.
        SystemPowerControl none(systemBus->address(), sessionBus->address());
        EXPECT_EQ(none.createSystemSleepAssertion().status, PowerStatus::noDevice);
        EXPECT_EQ(none.createDisplaySleepAssertion().status, PowerStatus::noDevice);
        EXPECT_EQ(none.requestSleep(), PowerStatus::noDevice);
        SystemPowerControl busless("", "");
        EXPECT_EQ(busless.requestSleep(), PowerStatus::noDevice);
    }
    auto logind = StandInLogind::start(systemBus->address(), sessionBus->address());
    ASSERT_TRUE(logind);
    SystemPowerControl control(systemBus->address(), sessionBus->address());
    const auto system = control.createSystemSleepAssertion();
    const auto display = control.createDisplaySleepAssertion();
    ASSERT_TRUE(system.assertionID && display.assertionID);
    ASSERT_TRUE(waitFor([&] { return logind->inhibitorCount("block") == 1; }));
    const auto held = logind->inhibitors();
    EXPECT_EQ(held->front().what, "idle:sleep");
    EXPECT_EQ(held->front().who, "Ferrovel");
    EXPECT_EQ(held->front().why, "a mesh participant is active");
    // A count of the inhibitions held now, not a running total: it is back to 0 after the release
    // below. lockCalls and suspendCalls only add up in these tests.
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 1u);

    control.releaseAssertion(*system.assertionID);
    control.releaseAssertion(*display.assertionID);
    control.releaseAssertion(*display.assertionID);  // again: ignored
    // Polled, because a logind inhibitor ends when its file descriptor closes, and the other side
    // may notice that a little later.
    EXPECT_TRUE(waitFor([&] { return logind->inhibitorCount("block") == 0; }));
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 0u);

    EXPECT_EQ(control.requestSleep(), PowerStatus::success);
    EXPECT_EQ(logind->counts()->suspendCalls, 1u);
    EXPECT_TRUE(control.simulateUserActivity());
    EXPECT_EQ(logind->counts()->simulatedActivity, 1u);

    // What is still held when the control goes is let go.
    {
        // Neither assertion is released by hand; leaving the scope has to end both.
        SystemPowerControl leaving(systemBus->address(), sessionBus->address());
        ASSERT_TRUE(leaving.createSystemSleepAssertion().assertionID);
        ASSERT_TRUE(leaving.createDisplaySleepAssertion().assertionID);
    }
    EXPECT_TRUE(waitFor([&] { return logind->inhibitorCount("block") == 0; }));
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 0u);
}

TEST(X11Input, TellsSecondsSinceTheLastInput) {
    auto display = logindTestServer();
    if (!display)
        GTEST_SKIP() << "Xvfb is not available";
    auto system = X11EventSystem::open({display->name(), nullptr, ""});
    ASSERT_TRUE(system);
    const double idle = system->secondsSinceLastInput();
    // Checked apart from the sign, since infinity would satisfy the comparison with 0.
    EXPECT_TRUE(std::isfinite(idle));
    EXPECT_GE(idle, 0);
}

}  // namespace

namespace {

// A property of logind's, read as a plain client would; the variant's reply, or null.
DBusMessage* getProperty(DBusConnection* c, const char* path, const char* interface, const char* property) {
    // The caller owns the reply and must unref it. Blocks for up to five seconds; an error reply
    // or a timeout gives null, and the error text is dropped.
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", path,
                                                     "org.freedesktop.DBus.Properties", "Get");
    // libdbus takes the address of each string pointer, not the pointer itself.
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 5000, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    return reply;
}

// Consumes the reply, so a getProperty call can be passed straight in. A null reply, or a variant
// holding something other than a string, gives an empty string.
std::string stringIn(DBusMessage* reply) {
    DBusMessageIter top, variant;
    const char* text = "";
    if (reply && dbus_message_iter_init(reply, &top) &&
        dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&top, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&variant, &text);
    }
    // Copied before the unref: text points into the message's own memory.
    std::string value = text;
    if (reply)
        dbus_message_unref(reply);
    return value;
}

TEST(StandInLogind, ServesTheSeatItsSessionsAndTheirComingsAndGoings) {
    auto bus = PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    auto logind = StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    dbus::PrivateConnection client;
    ASSERT_TRUE(client.open(bus->address()));
    DBusError error;
    dbus_error_init(&error);
    // Passing an error makes libdbus wait for the bus to answer, so the match is in place before
    // addSession below sends its signal.
    dbus_bus_add_match(
        client.bus,
        "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager'", &error);
    ASSERT_FALSE(dbus_error_is_set(&error));

    ASSERT_TRUE(logind->addSession("7", "1000", "alice", "greeter"));
    ASSERT_TRUE(logind->setActiveSession("7"));
    // Object paths escape a leading digit as an underscore and its hex code: "7" is 0x37, hence
    // _37.
    const char* path = "/org/freedesktop/login1/session/_37";
    EXPECT_EQ(stringIn(getProperty(client.bus, path, "org.freedesktop.login1.Session", "Name")), "alice");
    EXPECT_EQ(stringIn(getProperty(client.bus, path, "org.freedesktop.login1.Session", "Class")), "greeter");
    DBusMessage* user = getProperty(client.bus, path, "org.freedesktop.login1.Session", "User");
    ASSERT_TRUE(user);
    EXPECT_STREQ(dbus_message_get_signature(user), "v");
    dbus_message_unref(user);
    DBusMessage* seat = getProperty(client.bus, "/org/freedesktop/login1/seat/seat0",
                                    "org.freedesktop.login1.Seat", "ActiveSession");
    ASSERT_TRUE(seat);
    DBusMessageIter top, variant, entry;
    ASSERT_TRUE(dbus_message_iter_init(seat, &top));
    dbus_message_iter_recurse(&top, &variant);
    // Two steps down: the variant holds a structure, whose first field is the session's id.
    dbus_message_iter_recurse(&variant, &entry);
    const char* id = "";
    dbus_message_iter_get_basic(&entry, &id);
    // Must come before the unref, as id points into the seat reply.
    EXPECT_STREQ(id, "7");
    dbus_message_unref(seat);

    ASSERT_TRUE(logind->removeSession("7"));
    std::vector<std::string> seen;
    ASSERT_TRUE(waitFor([&] {
        // Waits up to 10 ms for traffic and only queues it; popping by hand then takes the
        // messages in order. Signals that arrived during the blocking calls above are already in
        // that queue.
        dbus_connection_read_write(client.bus, 10);
        while (DBusMessage* m = dbus_connection_pop_message(client.bus)) {
            // Skips whatever else the bus delivers to this client, such as its own notices about
            // names.
            if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
                dbus_message_has_interface(m, "org.freedesktop.login1.Manager"))
                seen.push_back(dbus_message_get_member(m));
            dbus_message_unref(m);
        }
        // seen lives outside the lambda, so signals arriving in different rounds add up.
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"SessionNew", "SessionRemoved"}));
}

}  // namespace
