// The system activity guard and the screen locker over the X11 event system and logind: the
// stand-in logind on the test's own bus plays the machine's sleep and the session's lock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/Power/ScreenLocker.h"
#include "FerrovelApp/SystemActivity/SystemActivityGuard.h"
#include "platform/CoreGraphics/X11/LogindSession.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using testsupport::PrivateBus;
using testsupport::StandInLogind;
using testsupport::waitFor;

namespace {

// All five callbacks write to one journal, so the order between sleep, resume and lock events can
// be checked as a single list.
TEST(SystemActivityGuardOverLogind, SleepAndLockReachTheCallbacksInOrder) {
    auto display = x11test::XvfbDisplay::available() ? x11test::XvfbDisplay::start() : std::nullopt;
    auto bus = PrivateBus::start();
    if (!display || !bus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    auto logind = StandInLogind::start(bus->address());
    ASSERT_TRUE(logind);
    auto system = platform::X11EventSystem::open({display->name(), nullptr, bus->address()});
    ASSERT_TRUE(system);
    std::mutex mutex;
    std::vector<std::string> journal;
    // The mutex lets a callback append from another thread while the test polls; snapshot returns
    // a copy for the same reason.
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        journal.push_back(std::move(what));
    };
    auto snapshot = [&] {
        std::lock_guard lock(mutex);
        return journal;
    };
    // The function passed after the coalescing window always answers 0, so real elapsed time has
    // no part in the result.
    auto guard = SystemActivityGuard::make(
        {[&](uint8_t reason) { note("suspend " + std::to_string(reason)); }, [&] { note("resume"); },
         [&] { note("willSleep"); }, [&](bool locked) { note(locked ? "locked" : "unlocked"); },
         [&] { note("sleepSignal"); }},
        SystemActivityGuard::defaultResumeCoalesceWindowNanos, [] { return uint64_t{0}; },
        system->workspaceNotificationCenter());
    guard->start();

    ASSERT_TRUE(logind->prepareForSleep(true));
    // Waits for at least three entries, then compares the whole list, so an extra entry that is
    // already there fails the test too.
    ASSERT_TRUE(waitFor([&] { return snapshot().size() >= 3; }));
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"willSleep", "suspend 2", "sleepSignal"}));
    ASSERT_TRUE(logind->prepareForSleep(false));
    ASSERT_TRUE(logind->lockSignal(true));
    // The journal is never cleared: three entries from going to sleep, one from waking and two
    // from the lock make six. Sleep suspends with reason 2, the lock with reason 1.
    ASSERT_TRUE(waitFor([&] { return snapshot().size() >= 6; }));
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"willSleep", "suspend 2", "sleepSignal", "resume",
                                                    "locked", "suspend 1"}));
    guard.reset();  // before the center it observes
}

TEST(ScreenLockerOverLogind, LocksTheSessionOncePerRequestOrSaysItCannot) {
    auto bus = PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    platform::ManualDispatchQueueFactory queues;
    const std::string address = bus->address();
    auto resolve = [address] { return platform::logindSessionLocker(address); };
    {
        auto logind = StandInLogind::start(address);
        ASSERT_TRUE(logind);
        ScreenLocker locker(resolve, ScreenLocker::onMainQueue(queues.mainQueue()), "logind Session.Lock");
        // True means the request was accepted, not that the session is locked: the call to logind
        // is made when the queue runs.
        EXPECT_TRUE(locker.lockNow());
        EXPECT_EQ(logind->counts()->lockCalls, 0u) << "handed to the main queue";
        queues.runUntilIdle();
        EXPECT_EQ(logind->counts()->lockCalls, 1u);
        EXPECT_TRUE(locker.lockNow());
        queues.runUntilIdle();
        // The second request adds its own call, so requests are not merged and the locker can be
        // used again.
        EXPECT_EQ(logind->counts()->lockCalls, 2u);
    }
    // Capturing starts before the second locker is built, so the message is caught whether
    // construction or the first request logs it.
    platform::LogCapture log;
    auto sessionless = StandInLogind::start(address, {}, false);
    ASSERT_TRUE(sessionless);
    ScreenLocker locker(resolve, ScreenLocker::onMainQueue(queues.mainQueue()), "logind Session.Lock");
    EXPECT_FALSE(locker.lockNow());
    EXPECT_FALSE(locker.lockNow());
    // Running the queue gives any lock call queued despite the refusals the chance to show up in
    // the count.
    queues.runUntilIdle();
    EXPECT_EQ(sessionless->counts()->lockCalls, 0u);
    size_t missing = 0;
    for (const auto& line : log.lines())
        missing += line.find("logind Session.Lock not found") != std::string::npos;
    // Two refused requests leave one log line, so repeated attempts do not fill the log.
    EXPECT_EQ(missing, 1u);
}

}  // namespace
