// Who sits at the console, told by the stand-in logind on a bus listening at a scratch root's system
// bus socket, and the watch of its changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "FerrovelPreLogin/Service/PreLoginConsoleUID.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "FerrovelPreLogin/System/SeatWatch.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using testsupport::PrivateBus;
using testsupport::StandInLogind;
using testsupport::TemporaryFolder;
using testsupport::waitFor;

// A scratch root whose system bus is a private bus with the stand-in logind on it.
struct ScratchSystem {
    TemporaryFolder folder{"prelogin-seat"};
    PreLoginPaths paths{folder.path()};
    std::optional<PrivateBus> bus;
    std::optional<StandInLogind> logind;

    // False when dbus-daemon is missing; the stand-in logind runs otherwise.
    bool start() {
        std::filesystem::create_directories(paths.root() / "run/dbus");
        auto started = PrivateBus::start(PreLoginSystem::systemBusAddress(paths));
        if (!started)
            return false;
        bus.emplace(std::move(*started));
        auto stand = StandInLogind::start(bus->address());
        if (!stand)
            throw std::runtime_error("the stand-in logind did not start");
        logind.emplace(std::move(*stand));
        return true;
    }
    PreLoginSystem system() const {
        PreLoginSystem::Sources sources;
        sources.systemBus = PreLoginSystem::systemBusAddress(paths);
        return PreLoginSystem(sources);
    }
};

// Records the queues it makes, so an action can tell which queue it runs on.
class RecordingLiveQueues final : public platform::DispatchQueueFactory {
public:
    ~RecordingLiveQueues() override { live_.shutDown(); }
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        auto queue = live_.makeQueue(label);
        std::lock_guard lock(mutex_);
        made_[label] = queue;
        return queue;
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return live_.mainQueue(); }
    bool isMainThread() const override { return live_.isMainThread(); }
    std::shared_ptr<platform::Clock> clock() override { return live_.clock(); }
    std::shared_ptr<platform::DispatchQueue> made(const std::string& label) {
        std::lock_guard lock(mutex_);
        return made_.count(label) ? made_[label] : nullptr;
    }

private:
    platform::LiveDispatchQueueFactory live_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<platform::DispatchQueue>> made_;
};

TEST(PreLoginSeat, TheSystemBusOfARootIsItsOwnSocketAndTheStandardOneForTheRunningSystem) {
    EXPECT_EQ(PreLoginSystem::systemBusAddress(PreLoginPaths("/scratch/root")),
              "unix:path=/scratch/root/run/dbus/system_bus_socket");
    {
        testsupport::ScopedEnv unset("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt);
        EXPECT_EQ(PreLoginSystem::systemBusAddress(PreLoginPaths::system()),
                  "unix:path=/var/run/dbus/system_bus_socket");
    }
    testsupport::ScopedEnv set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/elsewhere");
    EXPECT_EQ(PreLoginSystem::systemBusAddress(PreLoginPaths::system()), "unix:path=/elsewhere");
    // A scratch root keeps its own bus whatever this process's environment says.
    EXPECT_EQ(PreLoginSystem::systemBusAddress(PreLoginPaths("/scratch")),
              "unix:path=/scratch/run/dbus/system_bus_socket");
}

TEST(PreLoginSeat, TheConsoleUserIsTheActiveSessionsUserButNeverTheLoginWindow) {
    ScratchSystem scratch;
    if (!scratch.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    const PreLoginSystem system = scratch.system();
    // The stand-in starts with this process's own user session, "tester", active on seat0.
    EXPECT_EQ(system.consoleUser(), "tester");
    EXPECT_EQ(system.consoleUID(), ::getuid());
    // The report's session line tells this process's own session.
    ASSERT_TRUE(scratch.logind->setLockedHint(true));
    const auto report = system.environmentReport();
    ASSERT_EQ(report.size(), 7u);
    EXPECT_EQ(report[1].rfind("consoleUser=tester fileVault=", 0), 0u) << report[1];
    EXPECT_EQ(report[2], "session kCGSSessionUserIDKey=" + std::to_string(::getuid()) +
                             " kCGSSessionOnConsoleKey=1 kCGSessionLoginDoneKey=1 CGSSessionScreenIsLocked=1"
                             " kCGSSessionUserNameKey=tester");

    struct Case {
        const char* id;
        const char* uid;
        const char* name;
        const char* sessionClass;
        std::optional<std::string> user;
        std::optional<uid_t> consoleUID;
    };
    const Case cases[] = {
        {"7", "110", "lightdm", "greeter", std::nullopt, std::nullopt},
        {"8", "1000", "alice", "lock-screen", std::nullopt, std::nullopt},
        {"9", "1001", "", "user", std::nullopt, std::nullopt},
        {"5", "1002", "bob", "user", "bob", 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessionClass + std::string(" ") + c.name);
        ASSERT_TRUE(scratch.logind->addSession(c.id, c.uid, c.name, c.sessionClass));
        ASSERT_TRUE(scratch.logind->setActiveSession(c.id));
        EXPECT_EQ(system.consoleUser(), c.user);
        EXPECT_EQ(system.consoleUID(), c.consoleUID);
    }
    // A seat with no active session at all.
    ASSERT_TRUE(scratch.logind->setActiveSession("none"));
    EXPECT_EQ(system.consoleUser(), std::nullopt);
}

TEST(PreLoginSeat, SwitchingSessionsFiresOneChangeOnTheConsoleUserQueue) {
    ScratchSystem scratch;
    if (!scratch.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(scratch.logind->addSession("7", "110", "lightdm", "greeter"));
    ASSERT_TRUE(scratch.logind->setActiveSession("7"));
    ASSERT_TRUE(scratch.logind->addSession("5", "1002", "bob", "user"));

    RecordingLiveQueues queues;
    const PreLoginSystem system = scratch.system();
    std::mutex mutex;
    std::vector<std::optional<std::string>> seen;
    bool offQueue = false;
    auto watch = SeatWatch::create(PreLoginSystem::systemBusAddress(scratch.paths), queues, [&] {
        auto queue = queues.made(std::string(SeatWatch::queueLabel));
        auto user = system.consoleUser();
        std::lock_guard lock(mutex);
        offQueue |= !queue || !queue->isCurrent();
        seen.push_back(user);
    });
    ASSERT_TRUE(watch);
    auto count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };

    ASSERT_TRUE(scratch.logind->setActiveSession("5"));
    ASSERT_TRUE(waitFor([&] { return count() >= 1; }));
    // The login window again: a second switch, after which the first cannot still be on its way.
    ASSERT_TRUE(scratch.logind->setActiveSession("7"));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !seen.empty() && seen.back() == std::nullopt;
    }));
    // A session that goes is a change too.
    ASSERT_TRUE(scratch.logind->removeSession("5"));
    ASSERT_TRUE(waitFor([&] { return count() >= 3; }));
    watch->stop();
    watch->stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"bob", std::nullopt, std::nullopt}));
    EXPECT_FALSE(offQueue);
}

// The sorting of callers before they take a slot, on the last reading of the seat: only a caller that
// is known not to be the user at the screen is closed there. A user coming back from the login window
// calls before the seat's change is read, and is judged by logind itself.
TEST(PreLoginSeat, OnlyACallerKnownNotToBeAtTheScreenIsSortedOut) {
    struct Row {
        const char* what;
        bool watched;
        std::optional<uid_t> atTheScreen;
        uid_t caller;
        bool mayBe;
    };
    const Row rows[] = {
        {"unwatched", false, 1002, 1001, true},
        {"the user at the screen", true, 1001, 1001, true},
        {"another user at the screen", true, 1002, 1001, false},
        {"the login window, or nobody, at the screen", true, std::nullopt, 1001, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PreLoginConsoleUID console([&] { return row.atTheScreen; });
        if (row.watched)
            console.watched();
        EXPECT_EQ(console.mayBeAtTheScreen(row.caller), row.mayBe);
    }
}

TEST(PreLoginSeat, NoBusOrNoLogindGivesNothingAtOnce) {
    TemporaryFolder folder("prelogin-nobus");
    const PreLoginPaths paths(folder.path());
    PreLoginSystem::Sources sources;
    sources.systemBus = PreLoginSystem::systemBusAddress(paths);
    const PreLoginSystem system(sources);
    platform::LiveDispatchQueueFactory queues;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(system.consoleUser(), std::nullopt);
    EXPECT_EQ(system.consoleUID(), std::nullopt);
    EXPECT_EQ(SeatWatch::create(sources.systemBus, queues, [] {}), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // A bus without logind on it.
    std::filesystem::create_directories(paths.root() / "run/dbus");
    auto bus = PrivateBus::start(sources.systemBus);
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    EXPECT_EQ(system.consoleUser(), std::nullopt);
    EXPECT_EQ(SeatWatch::create(sources.systemBus, queues, [] {}), nullptr);
    queues.shutDown();
}

}  // namespace
}  // namespace ferrovel
